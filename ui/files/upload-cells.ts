// Helpers of the grid's upload cells: which of a cell's files count, how new uploads
// merge into it, and which stored copies under grid-files no cell uses any more.
import { fileKindOf } from './media'

/** The members of a grid cell's file that these helpers read and write. */
export interface MediaFile {
  name: string
  path: string
  mimeType: string
  text?: string
}

/** The members of a grid cell that these helpers read. */
export interface UploadCell<F extends MediaFile = MediaFile> {
  moduleKey: string
  mediaFiles?: F[]
}

export function isFileUploadModule(key: string): boolean {
  return key === 'file-upload-single' || key === 'file-upload-multi'
}

export function isVideoUploadModule(key: string): boolean {
  return key === 'video-upload-single' || key === 'video-upload-multi'
}

export function isSingleUploadModule(key: string): boolean {
  return key === 'image-upload-single' || key === 'file-upload-single' || key === 'video-upload-single'
}

const isImage = (f: MediaFile) => fileKindOf(f) === 'image'
const isText = (f: MediaFile) => fileKindOf(f) === 'text'

export function imageFilesOf<F extends MediaFile>(files: readonly F[]): F[] {
  return files.filter(isImage)
}

/** Images, and files that carry a text, go into a prompt. */
export function promptableFilesOf<F extends MediaFile>(files: readonly F[]): F[] {
  return files.filter((f) => isImage(f) || (typeof f.text === 'string' && f.text !== ''))
}

/** The path has a folder component "grid-files" (either separator, any case). */
export function isGridFilePath(path: string): boolean {
  return path.split(/[/\\]/).slice(0, -1).some((part) => part.toLowerCase() === 'grid-files')
}

function gridPathsInOrder(cells: readonly UploadCell[]): string[] {
  const out: string[] = []
  for (const cell of cells) {
    if (cell.moduleKey === 'output-image') continue
    for (const f of cell.mediaFiles ?? []) {
      const p = (f.path ?? '').trim()
      if (p && isGridFilePath(p)) out.push(p)
    }
  }
  return out
}

/** The stored copies under grid-files that the cells' inputs use. */
export function gridFilePathsOf(cells: readonly UploadCell[]): Set<string> {
  return new Set(gridPathsInOrder(cells))
}

/** The cells' grid-files paths, each once in first-seen order, leaving out those to keep. */
export function orphanGridFiles(cells: readonly UploadCell[], keep: ReadonlySet<string>): string[] {
  return [...new Set(gridPathsInOrder(cells))].filter((p) => !keep.has(p))
}

/** A cell's files after an upload of `added`, by the cell's module. */
export function mergeUploadedMedia<F extends MediaFile>(moduleKey: string, current: readonly F[], added: readonly F[]): F[] {
  const texts = current.filter(isText)
  switch (moduleKey) {
    case 'image-upload-single':
      return added.slice(0, 1)
    case 'file-upload-single':
      return [...texts, ...added.slice(0, 1)]
    case 'image-upload-multi':
    case 'file-upload-multi':
      return [...texts, ...added]
    default:
      return [...current]
  }
}
