// Runs inside the app's page (both doors). MODE "open" clicks the chat page's button in
// the sidebar (from another page), "switch" the list row of chat TARGET; answers the ms
// from the click until the frame in which the list holds COUNT chats and the last
// message shown is chat TAG's (bench/chat_data.mjs names its chat in every text).
async (mode, target, tag, count) => {
  const shown = () => {
    if (document.querySelectorAll('[data-chat-item]').length !== count) return false
    const msgs = document.querySelectorAll('[data-chat-message]')
    const last = msgs[msgs.length - 1]
    return !!last && last.textContent.includes(`（对话 ${tag}）`)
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
