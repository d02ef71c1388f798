// Runs inside the app's page (both doors). MODE "open" clicks the chat page's button in
// the sidebar (from another page), "switch" the list row of chat TARGET; answers the ms
// from the click until the frame in which the list holds COUNT chats and the last
// message shown is chat TAG's (bench/chat_data.mjs names its chat in every text). The
// list mounts only the rows in view: a row out of it is scrolled to before the clock starts.
async (mode, target, tag, count) => {
  const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res)))
  const shown = () => {
    const listed = document.querySelector('[data-chat-list] [data-count]')?.getAttribute('data-count') ?? document.querySelectorAll('[data-chat-item]').length
    if (Number(listed) !== count) return false
    const msgs = document.querySelectorAll('[data-chat-message]')
    const last = msgs[msgs.length - 1]
    return !!last && last.textContent.includes(`（对话 ${tag}）`)
  }
  if (mode !== 'open' && !document.querySelector(`[data-chat-id="${target}"]`)) {
    const list = document.querySelector('[data-chat-rows]')
    for (const top of [0, list.scrollHeight]) {
      if (document.querySelector(`[data-chat-id="${target}"]`)) break
      list.scrollTop = top
      for (let i = 0; i < 10 && !document.querySelector(`[data-chat-id="${target}"]`); i++) await frame()
    }
    await frame()
  }
  const t0 = performance.now()
  if (mode === 'open') document.querySelector('[data-sidebar] [data-page="chat"]').click()
  else document.querySelector(`[data-chat-id="${target}"]`).click()
  return new Promise((resolve, reject) => {
    const step = () => {
      if (shown()) resolve(Math.round(performance.now() - t0))
      else if (performance.now() - t0 > 60000) reject(new Error('the chat was not shown'))
      else requestAnimationFrame(step)
    }
    requestAnimationFrame(step)
  })
}
