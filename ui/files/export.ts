// Getting a shown image out of the page: its bytes from wherever it is shown (a
// local file, an asset, data or remote URL), rotated, saved where the user wants it,
// written to a given path, or put on the clipboard.
import { bytesToBase64, base64ToBytes } from '@/platform/base64'
import { canWriteClipboardImage, pickFolderDialog, saveFileDialog, writeClipboardPng, type FileFilter } from '@/platform/dialogs'
import { loadAppearance } from '@/platform/appearance'
import { sameAssetSource, srcKindOf } from './asset'
import {
  deleteAppDataFile,
  downloadToLocal,
  readAppDataFile,
  systemDownloadDir,
  uniqueUserFile,
  writeUserFile,
} from './commands'
import { canvasBytes, decodeImageBytes, newCanvas } from './image'
import { lastSegment } from './media'
import { exportTexts } from './texts'

export { bytesToBase64 }

export interface ImageRef {
  src?: string | null
  path?: string | null
}

export interface ImageBytes {
  mime: string
  bytes: Uint8Array
  /** "file": read from the path; "asset": the path's own file through its asset URL; "src": another source. */
  origin: 'file' | 'asset' | 'src'
}

export const imageSaveFilters: readonly FileFilter[] = [
  { name: 'PNG', extensions: ['png'] },
  { name: 'JPEG', extensions: ['jpg', 'jpeg'] },
  { name: exportTexts.imageFilter, extensions: ['png', 'jpg', 'jpeg', 'webp'] },
]

/** The nine characters a saved file name cannot hold. */
export const UNSAFE_NAME_CHARS = /[\\/:*?"<>|]/g
const IMAGE_ENDING = /\.(png|jpe?g|webp|gif)$/i

/** The name to save a shown image under. */
export function suggestImageFileName(src: string | null | undefined, name?: string | null): string {
  const given = (name ?? '').trim()
  if (given) return given.replace(UNSAFE_NAME_CHARS, '_')
  let segment = ''
  try {
    segment = lastSegment(new URL(src ?? '', 'http://placeholder.invalid/').pathname)
  } catch {
    segment = ''
  }
  if (!IMAGE_ENDING.test(segment)) return exportTexts.defaultImageName
  let decoded = segment
  try {
    decoded = decodeURIComponent(segment)
  } catch {
    // keep it as it came
  }
  // An asset URL carries the whole path, its slashes encoded: keep only the file's name.
  return lastSegment(decoded) || exportTexts.defaultImageName
}

export function mimeOfImageName(name: string): string {
  const n = name.toLowerCase()
  if (n.endsWith('.jpg') || n.endsWith('.jpeg')) return 'image/jpeg'
  if (n.endsWith('.webp')) return 'image/webp'
  if (n.endsWith('.gif')) return 'image/gif'
  return 'image/png'
}

/** Joins with "\" when the folder is written with backslashes only, else with "/". */
export function joinFolderPath(folder: string, fileName: string): string {
  const f = folder.replace(/[/\\]+$/, '')
  const sep = folder.includes('\\') && !folder.includes('/') ? '\\' : '/'
  return `${f}${sep}${fileName}`
}

const DATA_URL = /^data:([^;,]*);base64,(.*)$/is

async function readDataUrl(src: string): Promise<{ mime: string; bytes: Uint8Array }> {
  const m = DATA_URL.exec(src)
  if (!m) throw exportTexts.badDataUrl
  try {
    return { mime: m[1].trim().toLowerCase() || 'image/png', bytes: base64ToBytes(m[2]) }
  } catch {
    throw exportTexts.badDataUrl
  }
}

async function readAsset(src: string): Promise<{ mime: string; bytes: Uint8Array }> {
  let res: Response
  try {
    res = await fetch(src)
  } catch {
    throw exportTexts.previewUnreadable
  }
  if (!res.ok) throw exportTexts.previewUnreadable
  const type = (res.headers.get('content-type') ?? '').split(';')[0].trim()
  return { mime: type || mimeOfImageName(suggestImageFileName(src)), bytes: new Uint8Array(await res.arrayBuffer()) }
}

async function readRemote(url: string): Promise<{ mime: string; bytes: Uint8Array }> {
  const temp = await downloadToLocal(url, `preview-${Date.now()}.bin`)
  try {
    return { mime: mimeOfImageName(suggestImageFileName(url)), bytes: base64ToBytes(await readAppDataFile(temp)) }
  } finally {
    await deleteAppDataFile(temp).catch(() => {})
  }
}

/** The bytes of an image shown from `src`, preferring its local file `path`. */
export async function readImageBytes({ src, path }: ImageRef): Promise<ImageBytes> {
  if (path) {
    try {
      const bytes = base64ToBytes(await readAppDataFile(path))
      return { mime: mimeOfImageName(path), bytes, origin: 'file' }
    } catch {
      if (!src) throw exportTexts.unreadable
    }
  }
  const source = src ?? ''
  let read: { mime: string; bytes: Uint8Array }
  switch (srcKindOf(source)) {
    case 'data':
      read = await readDataUrl(source)
      break
    case 'asset':
      read = await readAsset(source)
      break
    case 'remote':
      read = await readRemote(source)
      break
    default:
      throw exportTexts.previewUnreadable
  }
  return { ...read, origin: path && sameAssetSource(source, path) ? 'asset' : 'src' }
}

export function normalizeRotation(degrees: number): number {
  const d = Math.round(degrees) % 360
  return d < 0 ? d + 360 : d
}

/** The picture turned clockwise by `rotation` degrees, as PNG bytes. */
export async function rotateToPng(bytes: Uint8Array, mime: string, rotation: number): Promise<Uint8Array> {
  let decoded
  try {
    decoded = await decodeImageBytes(bytes, mime)
  } catch {
    throw exportTexts.undecodable
  }
  try {
    const turn = normalizeRotation(rotation)
    const swap = turn === 90 || turn === 270
    const { width, height } = decoded
    const canvas = newCanvas(swap ? height : width, swap ? width : height)
    const ctx = canvas.getContext('2d')
    if (!ctx) throw exportTexts.noCanvas
    ctx.translate(canvas.width / 2, canvas.height / 2)
    ctx.rotate((turn * Math.PI) / 180)
    ctx.drawImage(decoded.img, -width / 2, -height / 2, width, height)
    const png = await canvasBytes(canvas, 'image/png')
    if (!png) throw exportTexts.encodeFailed
    return png
  } finally {
    decoded.release()
  }
}

export interface PreparedExport {
  bytes: Uint8Array
  mime: string
  fileName: string
}

export async function prepareImageExport(opts: ImageRef & { fileName?: string | null; rotation?: number }): Promise<PreparedExport> {
  const read = await readImageBytes(opts)
  const fileName = suggestImageFileName(opts.src, opts.fileName)
  if (normalizeRotation(opts.rotation ?? 0) === 0) return { bytes: read.bytes, mime: read.mime, fileName }
  return {
    bytes: await rotateToPng(read.bytes, read.mime, opts.rotation ?? 0),
    mime: 'image/png',
    fileName: `${fileName.replace(/\.[^./\\]*$/, '')}.png`,
  }
}

export interface DownloadPrefs {
  mode: 'ask' | 'folder'
  folder: string
}

export async function loadDownloadPrefs(): Promise<DownloadPrefs> {
  const a = await loadAppearance()
  return { mode: a.downloadMode, folder: a.downloadFolder }
}

async function folderOrDownloads(folder: string): Promise<string> {
  const f = folder.trim()
  if (f) return f
  try {
    return await systemDownloadDir()
  } catch {
    return ''
  }
}

/** Where to save: the save dialog (null when cancelled), or a free name in the chosen folder. */
export async function pickSaveTarget(opts: {
  fileName: string
  forceAsk?: boolean
  mode: DownloadPrefs['mode']
  folder: string
  /** The dialog's filters; the image filters by default. */
  filters?: readonly FileFilter[]
}): Promise<string | null> {
  const folder = await folderOrDownloads(opts.folder)
  if (opts.forceAsk || opts.mode === 'ask') {
    const defaultPath = folder ? joinFolderPath(folder, opts.fileName) : opts.fileName
    return saveFileDialog({ defaultPath, filters: opts.filters ?? imageSaveFilters })
  }
  return uniqueUserFile(folder, opts.fileName)
}

/** Saves a shown image to a file the user picks; false when nothing was written. */
export async function saveImageToUserFile(
  opts: ImageRef & { fileName?: string | null; rotation?: number; forceAsk?: boolean },
): Promise<boolean> {
  const prepared = await prepareImageExport(opts)
  const prefs = await loadDownloadPrefs()
  const target = await pickSaveTarget({ fileName: prepared.fileName, forceAsk: opts.forceAsk, ...prefs })
  if (!target) return false
  await writeUserFile(target, bytesToBase64(prepared.bytes))
  return true
}

/** Writes a shown image, unrotated, to a path chosen already (batch downloads). */
export async function writeImageToPath(opts: ImageRef & { destPath: string }): Promise<void> {
  const read = await readImageBytes(opts)
  await writeUserFile(opts.destPath, bytesToBase64(read.bytes))
}

/** The folder a batch of images goes to; null when the user cancels the folder dialog. */
export async function folderForBatchSave(prefs: DownloadPrefs): Promise<string | null> {
  if (prefs.mode === 'folder') return (await folderOrDownloads(prefs.folder)) || null
  return pickFolderDialog({ defaultPath: prefs.folder })
}

export interface BatchSaveResult {
  saved: number
  failed: number
  /** What went wrong with the first image that could not be saved. */
  firstError?: unknown
}

/**
 * Saves images, unrotated, under free names in the batch folder (`folderForBatchSave`);
 * null when the user cancels. One image that cannot be read or written does not stop
 * the others.
 */
export async function saveImagesToFolder(images: readonly (ImageRef & { fileName?: string | null })[]): Promise<BatchSaveResult | null> {
  const folder = await folderForBatchSave(await loadDownloadPrefs())
  if (!folder) return null
  const result: BatchSaveResult = { saved: 0, failed: 0 }
  for (const image of images) {
    try {
      const name = image.fileName ?? (image.path ? lastSegment(image.path) : null)
      const destPath = await uniqueUserFile(folder, suggestImageFileName(image.src, name))
      await writeImageToPath({ ...image, destPath })
      result.saved++
    } catch (e) {
      if (result.failed === 0) result.firstError = e
      result.failed++
    }
  }
  return result
}

/** Puts the shown image, turned by `rotation`, on the clipboard as PNG. */
export async function copyImageToClipboard(opts: ImageRef & { rotation?: number }): Promise<void> {
  if (!canWriteClipboardImage()) throw exportTexts.noClipboard
  const read = await readImageBytes(opts)
  await writeClipboardPng(await rotateToPng(read.bytes, read.mime, opts.rotation ?? 0))
}
