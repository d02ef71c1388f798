// A component kept alive by a KeepAlive and shown again after it was put aside: its
// boxes come back scrolled to the top, and no scroll event says so.
import { onActivated, onDeactivated } from 'vue'

/** Runs `cb` each time the component is shown again after being put aside (not when first shown). */
export function onShownAgain(cb: () => void): void {
  let putAside = false
  onDeactivated(() => (putAside = true))
  onActivated(() => {
    if (!putAside) return
    putAside = false
    cb()
  })
}
