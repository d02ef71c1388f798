// Runs inside the app's page (both doors): opens the generate page's grid tab and
// answers the ms from the click until the frame after all ROWS rows are in the DOM.
// The page must show the generate page in another mode first.
async (rows) => {
  const tab = document.querySelector('[data-generate-tabs] [data-value="grid"]')
  const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res)))
  const t0 = performance.now()
  tab.click()
  for (;;) {
    await frame()
    const grid = document.querySelector('[data-grid][data-loaded]')
    if (grid && grid.querySelectorAll('[data-row]').length === rows) break
    if (performance.now() - t0 > 600000) throw new Error('the grid did not open')
  }
  return Math.round(performance.now() - t0)
}
