// The image editor's state, kept light because the frame loads it with its host: whether
// the editor is open or opening, on what, and the editor's code (loaded on first use).
// The shelf watches `imageEditorState.open` and suspends itself while the editor is up.
import { reactive, type Component } from 'vue'
import { registerLayer } from '@/components/ui/layers'

export interface ImageEditorSource {
  src: string
  /** Empty when the image has no local file. */
  path: string
  fileName: string
  mime: string
  bytes: Uint8Array
  /** The bytes were read from the file at `path` itself (not from another source). */
  fromOriginal: boolean
  /** The bytes are an unsaved edit of it, kept while another page held the data directory. */
  draft?: boolean
}

export const EDITOR_OPEN_CLASS = 'is-image-editor-open'

export const imageEditorState = reactive({
  open: false,
  session: 0,
  source: null as ImageEditorSource | null,
  pending: false,
  pendingName: '',
})

let editorCode: Promise<Component> | undefined

/** The editor's component; a failed load is forgotten so that the next call tries again. */
export function loadImageEditor(): Promise<Component> {
  editorCode ??= import('./editor/ImageEditor.vue').then(
    (m) => m.default as Component,
    (e: unknown) => {
      editorCode = undefined
      throw e
    },
  )
  return editorCode
}

// The build writes the path of the editor's chunk here (vite.config.ts, editorChunkPath).
const EDITOR_CHUNK = '__LUMAVESTA_EDITOR_CHUNK__'

/**
 * Fetches and compiles the module at href without running it, unless a preload of it
 * stands already (ours, or the bundler's when the module was imported); a failed fetch
 * removes its link, so a later call asks again.
 */
export function preloadModule(href: string): void {
  for (const l of document.head.querySelectorAll<HTMLLinkElement>('link[rel="modulepreload"]')) if (l.href === href) return
  const link = document.createElement('link')
  link.rel = 'modulepreload'
  link.href = href
  link.addEventListener('error', () => link.remove(), { once: true })
  document.head.append(link)
}

/**
 * Loads the editor's code ahead of its first use (the frame does so when the page is idle).
 * Built, its code is fetched and compiled but not run: running it builds the drawing
 * library's classes and the editor's styles, which a page that never opens the editor
 * would hold for nothing.
 */
export function preloadImageEditor(): void {
  if (import.meta.env.PROD) preloadModule(new URL(/* @vite-ignore */ EDITOR_CHUNK, import.meta.url).href)
  else loadImageEditor().catch(() => {})
}

/** True while the editor is open or opening; sheets and the viewer then leave Escape to it. */
export function isImageEditorOpen(): boolean {
  return (
    imageEditorState.open ||
    imageEditorState.pending ||
    (typeof document !== 'undefined' && document.documentElement.classList.contains(EDITOR_OPEN_CLASS))
  )
}

// While it opens, before the editor itself is up, it already holds Escape.
registerLayer({ level: 'editor' }, isImageEditorOpen)

/** The editor's "close". */
export function closeImageEditor(): void {
  if (!imageEditorState.open) return
  imageEditorState.open = false
  imageEditorState.source = null
}
