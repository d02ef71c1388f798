// Runs inside the app's page (both doors), on another page than the library: opens the
// library page and answers "FIRST SCROLL_FRAME LONG_TASK MOUNTED GRID_FRAME GRID_TASK
// GRID_MOUNTED":
//   FIRST        ms from the click until the frame after the first entry is in the DOM
//   SCROLL_FRAME the longest gap between two frames (ms) while the entry panel is
//                scrolled from top to bottom in 60 steps, each step dwelling until the
//                pictures in view have loaded (at most 1.5 s): the page holds a line's
//                pictures back until it has stayed a moment, so a step a frame would
//                measure a scroll that never loads one
//   LONG_TASK    the longest task over 50 ms meanwhile (0: none; "-" where the web view
//                does not report long tasks)
//   MOUNTED      how many entries are in the DOM at the end
//   GRID_*       the same three once the folder is shown as thumbnails ("缩略图") and
//                scrolled back to the top the same way; the list view is chosen again
//                at the end, as the next run expects it
// Each scroll lies between the performance marks NAME-start and NAME-end (list, grid).
async () => {
  const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res)))
  const settle = () => new Promise((res) => setTimeout(res, 1500))
  const link = document.querySelector('[data-sidebar] [data-page="library"]')
  const t0 = performance.now()
  link.click()
  for (;;) {
    await frame()
    if (document.querySelector('[data-main-panel] [data-entry]')) break
    if (performance.now() - t0 > 600000) throw new Error('the library showed no entry')
  }
  const first = Math.round(performance.now() - t0)
  const supported = typeof PerformanceObserver !== 'undefined' && (PerformanceObserver.supportedEntryTypes ?? []).includes('longtask')
  const panel = document.querySelector('[data-main-panel]')
  // Scrolls the panel from where it is to `to` (0 or 1 of its height) in 60 steps.
  const scroll = async (to, name) => {
    performance.mark(`${name}-start`)
    let longest = 0
    let observer = null
    if (supported) {
      observer = new PerformanceObserver((list) => {
        for (const e of list.getEntries()) longest = Math.max(longest, e.duration)
      })
      observer.observe({ type: 'longtask' })
    }
    // Every frame's gap, the dwells' included.
    let gap = 0
    let last = performance.now()
    let watching = true
    const watch = (now) => {
      gap = Math.max(gap, now - last)
      last = now
      if (watching) requestAnimationFrame(watch)
    }
    requestAnimationFrame(watch)
    const view = panel.getBoundingClientRect()
    const loaded = () =>
      [...panel.querySelectorAll('[data-entry] img')].every((img) => {
        const b = img.getBoundingClientRect()
        return b.bottom < view.top || b.top > view.bottom || (img.getAttribute('src') && img.complete)
      })
    const steps = 60
    for (let i = 1; i <= steps; i++) {
      const at = to === 1 ? i / steps : 1 - i / steps
      panel.scrollTop = (panel.scrollHeight - panel.clientHeight) * at
      await new Promise((res) => requestAnimationFrame(res))
      const since = performance.now()
      while (!loaded() && performance.now() - since < 1500) await new Promise((res) => requestAnimationFrame(res))
    }
    await frame()
    watching = false
    observer?.disconnect()
    performance.mark(`${name}-end`)
    const mounted = document.querySelectorAll('[data-main-panel] [data-entry]').length
    return `${Math.round(gap)} ${supported ? Math.round(longest) : '-'} ${mounted}`
  }
  // Let the entrance and the first lazy thumbnails settle before scrolling.
  await settle()
  const list = await scroll(1, 'list')
  document.querySelector('[data-view="grid"]').click()
  for (;;) {
    await frame()
    if (document.querySelector('[data-library-items][data-layout="grid"] [data-entry]')) break
  }
  await settle()
  const grid = await scroll(0, 'grid')
  document.querySelector('[data-view="list"]').click()
  await frame()
  return `${first} ${list} ${grid}`
}
