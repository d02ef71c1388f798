// Picked, dropped or pasted files of the system, checked against the upload limits and
// stored in the application data directory under a name of their own.
import { saveUniqueLocalFile } from './commands'
import { fileKindOfFile, maxFileBytes, maxTextChars, maxVideoBytes, type FileKind } from './media'
import type { MediaFile } from './upload-cells'

const MIB = 1024 * 1024

export function readBlobDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => (typeof reader.result === 'string' ? resolve(reader.result) : reject(new Error('no data URL')))
    reader.onerror = () => reject(reader.error ?? new Error('unreadable'))
    reader.readAsDataURL(blob)
  })
}

export function splitDataUrl(url: string): { mime: string; base64: string } {
  const comma = url.indexOf(',')
  const head = url.slice(5, comma < 0 ? 5 : comma)
  return { mime: head.split(';')[0] ?? '', base64: comma < 0 ? '' : url.slice(comma + 1) }
}

export function uploadLimitOf(kind: FileKind): number {
  return kind === 'video' ? maxVideoBytes : maxFileBytes
}

export interface UploadTexts {
  wrongKind: (name: string) => string
  tooBig: (name: string, mb: number) => string
  unreadable: (name: string) => string
}

/**
 * One system file as a stored MediaFile of one of the `kinds`: a text file is read into
 * `text` (no copy is kept), anything else is saved into `subdirectory`. Throws the
 * caller's text for a file of another kind, one over its limit, or one that cannot be read.
 */
export async function storeSystemFile(
  file: File,
  subdirectory: string,
  kinds: readonly FileKind[],
  texts: UploadTexts,
): Promise<MediaFile> {
  const kind = fileKindOfFile(file)
  if (!kinds.includes(kind)) throw new Error(texts.wrongKind(file.name))
  const limit = uploadLimitOf(kind)
  if (file.size > limit) throw new Error(texts.tooBig(file.name, Math.round(limit / MIB)))
  if (kind === 'text') {
    let text: string
    try {
      text = await file.text()
    } catch {
      throw new Error(texts.unreadable(file.name))
    }
    if (text.length > maxTextChars) throw new Error(texts.tooBig(file.name, Math.round(limit / MIB)))
    return { name: file.name, path: '', mimeType: file.type || 'text/plain', text }
  }
  let url: string
  try {
    url = await readBlobDataUrl(file)
  } catch {
    throw new Error(texts.unreadable(file.name))
  }
  const { mime, base64 } = splitDataUrl(url)
  const path = await saveUniqueLocalFile({ name: file.name, contentsBase64: base64, subdirectory })
  return { name: file.name, path, mimeType: file.type || mime }
}
