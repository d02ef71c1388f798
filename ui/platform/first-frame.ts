// Work that must not hold up a frame waits for it. index.html's boot overlay must reach
// the screen before the bundle runs: WebKit gives a loading page its first frame only
// between tasks, and the bundle's evaluation and the frame's first layout hold the main
// thread for hundreds of milliseconds.
export const FIRST_FRAME_FALLBACK_MS = 150

type FrameWindow = Pick<Window, 'requestAnimationFrame' | 'setTimeout'>

/**
 * Resolves once the page has drawn a frame (a frame callback, then a task after it, so
 * the frame's paint is done), or after the fallback: a hidden window draws no frames.
 */
export function afterFirstFrame(win: FrameWindow = window, fallbackMs = FIRST_FRAME_FALLBACK_MS): Promise<void> {
  return new Promise((resolve) => {
    win.requestAnimationFrame(() => win.setTimeout(resolve, 0))
    win.setTimeout(resolve, fallbackMs)
  })
}
