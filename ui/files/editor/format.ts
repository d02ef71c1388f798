// What an edited picture is saved as: its format (from the file's extension), whether
// it may replace the file it came from, and the name of a copy.
import type { ImageEditorSource } from '../editor-state'
import { UNSAFE_NAME_CHARS } from '../export'
import { lastSegment } from '../media'
import { editorTexts } from './texts'

export interface EditorFormat {
  /** The file extension of a copy. */
  ext: 'png' | 'jpg' | 'webp'
  mime: 'image/png' | 'image/jpeg' | 'image/webp'
  /** Encoder quality; none for PNG. */
  quality?: number
}

const PNG: EditorFormat = { ext: 'png', mime: 'image/png' }
const JPEG: EditorFormat = { ext: 'jpg', mime: 'image/jpeg', quality: 0.92 }
const WEBP: EditorFormat = { ext: 'webp', mime: 'image/webp', quality: 0.92 }

const isDataUrl = (s: string) => /^data:/i.test(s.trim())

/**
 * The text after the last "." of the last segment, lower-cased, when that "." is
 * neither its first nor its last character; a data URL has none.
 */
export function editorExtension(pathOrName: string): string {
  if (isDataUrl(pathOrName)) return ''
  const segment = lastSegment(pathOrName.trim())
  const dot = segment.lastIndexOf('.')
  return dot > 0 && dot < segment.length - 1 ? segment.slice(dot + 1).toLowerCase() : ''
}

/** The trimmed file name, else the path's last segment, else "图片". */
export function editorDisplayName(source: { fileName: string; path: string }): string {
  return source.fileName.trim() || lastSegment(source.path) || editorTexts.displayName
}

/** From the path's extension, or the display name's when there is no path. */
export function editorFormatOf(path: string, displayName: string): EditorFormat {
  switch (editorExtension(path.trim() ? path : displayName)) {
    case 'jpg':
    case 'jpeg':
      return JPEG
    case 'webp':
      return WEBP
    default:
      return PNG
  }
}

const OVERWRITABLE = ['png', 'jpg', 'jpeg', 'webp']

/** Why the picture cannot replace its file, or "" when it can. */
export function overwriteBlockReason(source: Pick<ImageEditorSource, 'path' | 'fromOriginal'>): string {
  if (!source.path.trim()) return editorTexts.noFile
  if (!OVERWRITABLE.includes(editorExtension(source.path))) return editorTexts.notOverwritable
  if (!source.fromOriginal) return editorTexts.notOriginal
  return ''
}

const two = (n: number) => String(n).padStart(2, '0')

/** "{name}-编辑-{YYYYMMDD}-{HHMMSS}.{ext}" in local time; the name loses its extension. */
export function editedFileName(displayName: string, ext: string, now: Date): string {
  const name = displayName.trim()
  let stem = ''
  if (!isDataUrl(name)) {
    const found = editorExtension(name)
    stem = (found ? name.slice(0, name.length - found.length - 1) : name).replace(UNSAFE_NAME_CHARS, '_')
  }
  const date = `${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}`
  const time = `${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}`
  return `${stem || editorTexts.displayName}${editorTexts.editedInfix}${date}-${time}.${ext}`
}

/** A data URL of the format's MIME type; anything else is refused. */
export function exportMatches(dataUrl: string, format: EditorFormat): boolean {
  return dataUrl.toLowerCase().startsWith(`data:${format.mime};`)
}
