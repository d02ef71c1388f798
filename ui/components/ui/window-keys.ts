// Every key listener on the window goes through here: the overlay stack's, the pages'
// shortcuts (useWindowKeys) and the start's guard against the developer tools, which
// listens before the framework loads (this module needs none).

export type KeyHandler = (e: KeyboardEvent) => void

/** Listens to the window's keydown events until the returned function is called. */
export function listenWindowKeys(handler: KeyHandler, options: { capture?: boolean; target?: Window } = {}): () => void {
  const { capture = false, target = window } = options
  target.addEventListener('keydown', handler, capture)
  return () => target.removeEventListener('keydown', handler, capture)
}
