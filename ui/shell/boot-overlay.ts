// The loader drawn by index.html before any script runs. It stays at least 720 ms so
// that a fast start does not flash, then fades in the colour of the theme just applied.
import { loadFacesFor, textDrawnIn } from '@/styles/fonts'

export const BOOT_OVERLAY_ID = 'app-boot'
export const BOOT_MIN_MS = 720
const REMOVE_FALLBACK_MS = 400
export const FRAME_ID = 'app'
/** A slice slower than this is drawn with a fallback font for a moment, as without the wait. */
export const FRAME_FACES_MS = 1500

/**
 * The frame mounts undrawn beneath the overlay, so that none of its text is drawn before
 * the typeface's slices for it have loaded (see loadFacesFor).
 */
export function holdFrame(): void {
  document.getElementById(FRAME_ID)?.style.setProperty('display', 'none')
}

/** The frame while holdFrame keeps it undrawn, else null. */
function heldFrame(): HTMLElement | null {
  const frame = document.getElementById(FRAME_ID)
  return frame?.style.display === 'none' ? frame : null
}

/** Loads the slices for the text the held frame shows, then draws it. */
export async function showFrame(): Promise<void> {
  const frame = heldFrame()
  if (!frame) return
  try {
    await loadFacesFor(textDrawnIn(frame), FRAME_FACES_MS)
  } finally {
    frame.style.removeProperty('display')
  }
}

/** Shows the frame (with the text it has by then) and fades the overlay above it. */
export function removeBootOverlay(now: () => number = () => performance.now()): Promise<void> {
  const first = document.getElementById(BOOT_OVERLAY_ID)
  if (!first || first.classList.contains('is-done')) return showFrame()
  // the slices for the text it has now load during the wait
  const frame = heldFrame()
  if (frame) void loadFacesFor(textDrawnIn(frame), FRAME_FACES_MS)
  const wait = Math.max(0, BOOT_MIN_MS - now())
  return new Promise((resolve) => {
    setTimeout(async () => {
      await showFrame().catch(() => {})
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
