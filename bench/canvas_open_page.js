// Runs inside the app's page (both doors), on the generate page in another mode: opens the
// canvas tab on a canvas of N nodes (bench/canvas_graphs.mjs) and answers "FIRST PAN_FRAME
// PAN_TASK DRAWN":
//   FIRST      ms from the click until the frame after the nodes in view are drawn (measured
//              and shown; for N = 0 the empty canvas's hint)
//   PAN_FRAME  once every node's box is placed and a second later, the longest gap between two
//              frames (ms) while the pane is dragged by 900 × 540 px in 60 steps, one a
//              frame (d3's own mouse events, as a drag sends them)
//   PAN_TASK   the longest task over 50 ms meanwhile (0: none; "-" where the web view does
//              not report long tasks)
//   DRAWN      how many cards are drawn in full at the end (the others are boxes of their size)
// Each phase lies between the performance marks NAME-start and NAME-end (open, pan).
async (n) => {
  const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res)))
  const tab = document.querySelector('[data-generate-tabs] [data-value="canvas"]')
  const pane = () => document.querySelector('[data-canvas-pane] .vue-flow__pane')
  // The nodes whose boxes lie in the pane are measured and shown (the others may come later).
  const drawn = () => {
    const box = pane()?.getBoundingClientRect()
    const nodes = [...document.querySelectorAll('[data-canvas-pane] .vue-flow__node')].filter((el) => {
      const r = el.getBoundingClientRect()
      return box && r.right > box.left && r.left < box.right && r.bottom > box.top && r.top < box.bottom
    })
    return nodes.length > 0 && nodes.every((el) => getComputedStyle(el).visibility !== 'hidden')
  }
  const all = () => {
    const nodes = [...document.querySelectorAll('[data-canvas-pane] .vue-flow__node')]
    return nodes.length === n && nodes.every((el) => getComputedStyle(el).visibility !== 'hidden')
  }
  performance.mark('open-start')
  const t0 = performance.now()
  tab.click()
  for (;;) {
    await frame()
    if (document.querySelector('[data-canvas-workbench][data-loaded]') && (n === 0 ? document.querySelector('[data-canvas-hint]') : drawn())) break
    if (performance.now() - t0 > 600000) throw new Error('the canvas did not open')
  }
  const first = Math.round(performance.now() - t0)
  performance.mark('open-end')
  // Every node's box in, and a second more, before the drag.
  while (n > 0 && !all()) await frame()
  await new Promise((res) => setTimeout(res, 1000))
  const box = pane().getBoundingClientRect()
  const at = (i) => ({ clientX: box.left + box.width / 2 - i * 15, clientY: box.top + box.height / 2 - i * 9, bubbles: true, cancelable: true, view: window, button: 0 })
  let longest = 0
  const supported = typeof PerformanceObserver !== 'undefined' && (PerformanceObserver.supportedEntryTypes ?? []).includes('longtask')
  const observer = supported ? new PerformanceObserver((list) => list.getEntries().forEach((e) => (longest = Math.max(longest, e.duration)))) : null
  observer?.observe({ type: 'longtask' })
  performance.mark('pan-start')
  pane().dispatchEvent(new MouseEvent('mousedown', { ...at(0), buttons: 1 }))
  let gap = 0
  let last = performance.now()
  for (let i = 1; i <= 60; i++) {
    window.dispatchEvent(new MouseEvent('mousemove', { ...at(i), buttons: 1 }))
    await new Promise((res) => requestAnimationFrame(res))
    const now = performance.now()
    gap = Math.max(gap, now - last)
    last = now
  }
  window.dispatchEvent(new MouseEvent('mouseup', at(60)))
  await frame()
  performance.mark('pan-end')
  observer?.disconnect()
  const count = document.querySelectorAll('[data-canvas-pane] [data-canvas-node]').length
  return `${first} ${Math.round(gap)} ${supported ? Math.round(longest) : '-'} ${count}`
}
