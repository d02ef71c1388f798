// What kind of file a name or a picked file is, the size limits of uploads and
// drops, and the id maker many stores use.
export type FileKind = 'image' | 'video' | 'text' | 'other'

const EXTENSIONS: readonly (readonly [FileKind, readonly string[]])[] = [
  ['image', ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'avif']],
  ['video', ['mp4', 'mov', 'webm', 'mkv', 'avi', 'm4v']],
  ['text', ['txt', 'md', 'csv', 'json', 'log', 'tsv']],
]

/** An uploaded, dropped or pasted image or file. */
export const maxFileBytes = 20 * 1024 * 1024
export const maxVideoBytes = 40 * 1024 * 1024
/** A text item (shelf, grid text files). */
export const maxTextChars = 200_000

/** The text after the last "." of the last path segment, lower-cased; "" without one. */
export function extensionOfPath(path: string): string {
  const segment = path.split(/[/\\]/).pop() ?? ''
  const dot = segment.lastIndexOf('.')
  return dot < 0 ? '' : segment.slice(dot + 1).toLowerCase()
}

/** Where a file name's stem ends: at its last ".", unless that "." begins the name (".env"). */
export function stemLength(name: string): number {
  const dot = name.lastIndexOf('.')
  return dot > 0 ? dot : name.length
}

/** The MIME type decides when it names a known kind, else the name's extension. */
export function fileKindOf(file: { name: string; mimeType?: string | null }): FileKind {
  const mime = (file.mimeType ?? '').toLowerCase()
  if (mime.startsWith('image/')) return 'image'
  if (mime.startsWith('video/')) return 'video'
  if (mime.startsWith('text/') || mime === 'application/json') return 'text'
  const ext = extensionOfPath(file.name)
  for (const [kind, list] of EXTENSIONS) if (list.includes(ext)) return kind
  return 'other'
}

export function fileKindOfFile(file: Pick<File, 'name' | 'type'>): FileKind {
  return fileKindOf({ name: file.name, mimeType: file.type })
}

/** prefix-{ms in base 36}-{six random base-36 digits} */
export function makeId(prefix: string): string {
  return `${prefix}-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`
}

/** The last segment of a path or URL path (either separator). */
export function lastSegment(path: string): string {
  return path.split(/[/\\]/).pop() ?? ''
}
