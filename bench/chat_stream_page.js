// Runs inside the app's page (both doors), on the chat page: starts a new chat, asks
// QUESTION ("short" or "long", which the bench's relay answers with that answer), and
// answers the ms from the click on 发送 until the answer has ended and been drawn.
// With HIDE_ORBS the ambient orbs are taken off the page first (and put back otherwise).
async (question, hideOrbs) => {
  const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res)))
  const orbs = document.querySelector('[data-ambient]')
  if (orbs) orbs.style.display = hideOrbs ? 'none' : ''
  document.querySelector('[data-chat-new]').click()
  await frame()
  const input = document.querySelector('[data-chat-input]')
  input.value = question
  input.dispatchEvent(new Event('input', { bubbles: true }))
  await frame()
  const before = document.querySelectorAll('[data-chat-message="assistant"]').length
  const t0 = performance.now()
  document.querySelector('[data-chat-send]').click()
  // Looked at every 100 ms (the floor page does nothing of the kind), then timed to the
  // frame that shows the end.
  for (;;) {
    await new Promise((res) => setTimeout(res, 100))
    const answers = document.querySelectorAll('[data-chat-message="assistant"]')
    const last = answers[answers.length - 1]
    if (answers.length > before && last && !last.hasAttribute('data-streaming') && document.querySelector('[data-chat-send]')) break
    if (performance.now() - t0 > 120000) throw new Error('the answer did not end')
  }
  await frame()
  return Math.round(performance.now() - t0)
}
