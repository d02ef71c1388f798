// The loader drawn by index.html before any script runs. It stays at least 720 ms so
// that a fast start does not flash, then fades in the colour of the theme just applied.
export const BOOT_OVERLAY_ID = 'app-boot'
export const BOOT_MIN_MS = 720
const REMOVE_FALLBACK_MS = 400

export function removeBootOverlay(now: () => number = () => performance.now()): Promise<void> {
  const first = document.getElementById(BOOT_OVERLAY_ID)
  if (!first || first.classList.contains('is-done')) return Promise.resolve()
  const wait = Math.max(0, BOOT_MIN_MS - now())
  return new Promise((resolve) => {
    setTimeout(() => {
      const el = document.getElementById(BOOT_OVERLAY_ID)
      if (!el || !el.isConnected || el.classList.contains('is-done')) return resolve()
      el.style.background = document.documentElement.classList.contains('dark') ? '#000' : '#f2f2f7'
      el.classList.add('is-done')
      const drop = () => {
        clearTimeout(fallback)
        el.remove()
      }
      const fallback = setTimeout(drop, REMOVE_FALLBACK_MS)
      el.addEventListener('transitionend', drop, { once: true })
      resolve()
    }, wait)
  })
}
