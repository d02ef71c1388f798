// Opening the image editor: the picture's bytes are read while the editor's code loads,
// then ImageEditorHost shows a fresh editor for this opening.
import { markRaw } from 'vue'
import { toastError } from '@/components/ui/toast'
import { imageEditorState, loadImageEditor } from './editor-state'
import { readImageBytes } from './export'
import { lastSegment } from './media'
import { editorTexts } from './texts'

export * from './editor-state'

const NAMED_IMAGE = /\.(png|jpe?g|webp|gif|bmp)$/i

function pendingNameOf(src: string, path: string, fileName: string): string {
  const given = fileName.trim()
  if (given) return given
  if (path) return lastSegment(path)
  const segment = lastSegment(src.split(/[?#]/, 1)[0])
  return NAMED_IMAGE.test(segment) ? segment : ''
}

/** Opens the editor on an image; answers whether it opened. */
export async function openImageEditor(opts: { src?: string | null; path?: string | null; fileName?: string | null }): Promise<boolean> {
  const src = opts.src ?? ''
  const path = opts.path ?? ''
  const fileName = opts.fileName ?? ''
  if (!src && !path) {
    toastError(editorTexts.unreadable)
    return false
  }
  if (imageEditorState.pending) return false
  imageEditorState.pendingName = pendingNameOf(src, path, fileName)
  imageEditorState.pending = true
  try {
    const [read] = await Promise.all([
      readImageBytes({ src, path }),
      loadImageEditor().catch(() => loadImageEditor()),
    ])
    imageEditorState.source = markRaw({
      src,
      path,
      fileName,
      mime: read.mime,
      bytes: read.bytes,
      fromOriginal: path !== '' && read.origin !== 'src',
    })
    imageEditorState.session += 1
    imageEditorState.open = true
    return true
  } catch {
    toastError(editorTexts.unreadable)
    return false
  } finally {
    imageEditorState.pending = false
    imageEditorState.pendingName = ''
  }
}
