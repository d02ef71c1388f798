// Endless decorative motion (the breathing orbs, the radar's pulses, the greeting's
// caret) costs a core when WebKit paints in software, and is wasted on a window nobody
// looks at. Every such element carries `data-ambient`; one rule in theme.css reads the
// root's `data-motion`:
//   run     the window is shown and focused: the motion plays
//   paused  hidden, minimised or unfocused: it holds its frame and resumes from there
//   still   reduced motion asked for, or painting without a GPU: no motion at all
// The core marks index.html's root with data-paint="software" when the machine has no
// GPU render node (the page's own engine then paints every frame on the CPU).
export type MotionState = 'run' | 'paused' | 'still'

export interface MotionInputs {
  hidden: boolean
  focused: boolean
  reducedMotion: boolean
  softwarePaint: boolean
}

export function motionState(i: MotionInputs): MotionState {
  if (i.reducedMotion || i.softwarePaint) return 'still'
  if (i.hidden || !i.focused) return 'paused'
  return 'run'
}

const REDUCED_MOTION = '(prefers-reduced-motion: reduce)'

/** Keeps the root's data-motion in step with the page; returns the function that stops it. */
export function startMotionRules(doc: Document = document, win: Window = window): () => void {
  const root = doc.documentElement
  const softwarePaint = root.dataset.paint === 'software'
  const query = typeof win.matchMedia === 'function' ? win.matchMedia(REDUCED_MOTION) : null
  let focused = doc.hasFocus()
  const apply = () => {
    root.dataset.motion = motionState({
      hidden: doc.visibilityState === 'hidden',
      focused,
      reducedMotion: query?.matches ?? false,
      softwarePaint,
    })
  }
  const onFocus = () => {
    focused = true
    apply()
  }
  const onBlur = () => {
    focused = false
    apply()
  }
  doc.addEventListener('visibilitychange', apply)
  win.addEventListener('focus', onFocus)
  win.addEventListener('blur', onBlur)
  query?.addEventListener('change', apply)
  apply()
  return () => {
    doc.removeEventListener('visibilitychange', apply)
    win.removeEventListener('focus', onFocus)
    win.removeEventListener('blur', onBlur)
    query?.removeEventListener('change', apply)
  }
}
