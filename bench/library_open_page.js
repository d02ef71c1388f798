// Runs inside the app's page (both doors), on another page than the library: opens the
// library page and answers "FIRST SCROLL_FRAME LONG_TASK MOUNTED":
//   FIRST        ms from the click until the frame after the first entry is in the DOM
//   SCROLL_FRAME the longest gap between two frames (ms) while the entry panel is
//                scrolled from top to bottom in 60 steps, one step per frame
//   LONG_TASK    the longest task over 50 ms meanwhile (0: none; "-" where the web view
//                does not report long tasks)
//   MOUNTED      how many entries are in the DOM at the end
async () => {
  const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res)))
  const link = document.querySelector('[data-sidebar] [data-page="library"]')
  const t0 = performance.now()
  link.click()
  for (;;) {
    await frame()
    if (document.querySelector('[data-main-panel] [data-entry]')) break
    if (performance.now() - t0 > 600000) throw new Error('the library showed no entry')
  }
  const first = Math.round(performance.now() - t0)
  // Let the entrance and the first lazy thumbnails settle before scrolling.
  await new Promise((res) => setTimeout(res, 1500))
  let longest = 0
  let observer = null
  const supported = typeof PerformanceObserver !== 'undefined' && (PerformanceObserver.supportedEntryTypes ?? []).includes('longtask')
  if (supported) {
    observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) longest = Math.max(longest, e.duration)
    })
    observer.observe({ type: 'longtask' })
  }
  const panel = document.querySelector('[data-main-panel]')
  let gap = 0
  let last = performance.now()
  const steps = 60
  for (let i = 1; i <= steps; i++) {
    panel.scrollTop = ((panel.scrollHeight - panel.clientHeight) * i) / steps
    await new Promise((res) => requestAnimationFrame(res))
    const now = performance.now()
    gap = Math.max(gap, now - last)
    last = now
  }
  await frame()
  observer?.disconnect()
  const mounted = document.querySelectorAll('[data-main-panel] [data-entry]').length
  return `${first} ${Math.round(gap)} ${supported ? Math.round(longest) : '-'} ${mounted}`
}
