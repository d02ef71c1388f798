// The app's typeface travels inside the executable: Noto Sans SC as one variable font
// (every weight from one file per slice), split by unicode range so the web view only
// decodes the slices a page actually shows.
import '@fontsource-variable/noto-sans-sc'
import { typefaceFamilies } from './font-ranges'

/** The typeface's families, as the font lists name them first. */
const TYPEFACE = typefaceFamilies('Noto Sans SC Variable')

/** Every character drawn by the text, the placeholders and the field values under root. */
export function textDrawnIn(root: Element): string {
  const seen = new Set<string>()
  const add = (s: string | null | undefined): void => {
    for (const c of s ?? '') seen.add(c)
  }
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT)
  for (let n = walker.nextNode(); n; n = walker.nextNode()) add((n as Text).data)
  for (const el of root.querySelectorAll('[placeholder]')) add(el.getAttribute('placeholder'))
  for (const el of root.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>('input, textarea')) add(el.value)
  return [...seen].join('')
}

/**
 * Loads the typeface's slices that draw text, at most timeoutMs long. Text drawn while its
 * slice is still loading is drawn with a system font meanwhile: WebKit then maps the
 * system's CJK font files (about 10 MB) until its next memory release, and its allocator
 * keeps part of what it built for them after that.
 */
export function loadFacesFor(text: string, timeoutMs: number): Promise<void> {
  const fonts = typeof document === 'undefined' ? undefined : document.fonts
  if (!text || !fonts || typeof fonts.load !== 'function') return Promise.resolve()
  let timer: ReturnType<typeof setTimeout> | undefined
  const late = new Promise<void>((resolve) => (timer = setTimeout(resolve, timeoutMs)))
  const loaded = fonts.load(`16px ${TYPEFACE.map((f) => `"${f}"`).join(', ')}`, text).then(
    () => {},
    () => {},
  )
  return Promise.race([loaded, late]).finally(() => clearTimeout(timer))
}
