// Layers that sit above every sheet (the image viewer, the image editor) and so keep
// Escape for themselves. The viewer marks the document root; the editor registers a test.
const guards = new Set<() => boolean>()

export const LIGHTBOX_OPEN_CLASS = 'is-lightbox-open'

export function registerEscapeGuard(isActive: () => boolean): () => void {
  guards.add(isActive)
  return () => {
    guards.delete(isActive)
  }
}

/** True while a layer above the sheets owns the Escape key. */
export function escapeOwnedAbove(): boolean {
  if (document.documentElement.classList.contains(LIGHTBOX_OPEN_CLASS)) return true
  for (const g of guards) {
    try {
      if (g()) return true
    } catch {
      // a broken guard owns nothing
    }
  }
  return false
}
