// The editor's three saves: over the file it came from, onto the shelf, or to a file
// the user picks. Each takes the export as a callback, so nothing is drawn before the
// checks that can refuse the save have passed.
import { invoke } from '@/platform/bridge'
import { bumpAssetVersion } from '../asset'
import { deleteAppDataFile, freeDataFileName, saveLocalFile, writeUserFile } from '../commands'
import { loadDownloadPrefs, pickSaveTarget } from '../export'
import { SHELF_DIR, SHELF_STACK_MAX, useShelf } from '../shelf'
import { editorTexts } from './texts'
import { editedFileName, type EditorFormat } from './format'

export interface EditorExport {
  /** The encoded picture without its data-URL prefix. */
  base64: string
  width: number
  height: number
  format: EditorFormat
}

export type Exporter = () => Promise<EditorExport>

/** Replaces the opened file; every view of it then shows the new picture. */
export async function overwriteOriginal(path: string, exportImage: Exporter): Promise<void> {
  const picture = await exportImage()
  await invoke('image_overwrite', { path, contentsBase64: picture.base64 })
  bumpAssetVersion(path)
}

/** Puts the picture on top of the first stack with room; the shown name keeps its plain form. */
export async function saveToShelf(displayName: string, exportImage: Exporter, now = new Date()): Promise<void> {
  const shelf = useShelf()
  if (!shelf.state.enabled) throw editorTexts.shelfDisabled
  await shelf.ensureLoaded()
  const withRoom = () => shelf.state.file.slots.find((s) => s.items.length < SHELF_STACK_MAX)
  if (!withRoom()) throw editorTexts.shelfFull
  const picture = await exportImage()
  const name = editedFileName(displayName, picture.format.ext, now)
  const path = await saveLocalFile({
    suggestedName: await freeDataFileName(SHELF_DIR, name),
    contentsBase64: picture.base64,
    subdirectory: SHELF_DIR,
  })
  // Something else may have filled the stacks while the picture was written.
  const slot = withRoom()
  const item = { kind: 'image', name, path, mimeType: picture.format.mime, width: picture.width, height: picture.height } as const
  if (!slot || !shelf.addToSlot(slot.id, item)) {
    await deleteAppDataFile(path).catch(() => {})
    throw editorTexts.shelfFull
  }
}

/** Asks where to save, with one filter for the format; false when the user cancels. */
export async function saveToUserFile(displayName: string, exportImage: Exporter, now = new Date()): Promise<boolean> {
  const picture = await exportImage()
  const fileName = editedFileName(displayName, picture.format.ext, now)
  let folder = ''
  try {
    folder = (await loadDownloadPrefs()).folder
  } catch {
    // the Downloads folder then
  }
  const target = await pickSaveTarget({
    fileName,
    forceAsk: true,
    mode: 'ask',
    folder,
    filters: [{ name: picture.format.ext.toUpperCase(), extensions: [picture.format.ext] }],
  })
  if (!target) return false
  await writeUserFile(target, picture.base64)
  return true
}
