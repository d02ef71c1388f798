// The image editor's unsaved edit, kept when another page takes the data directory while
// the editor is open: the picture as its marks and crop make it, and what the editor was
// opened on. The next page to start opens the editor on it again, and the draft is gone
// once opened; from then on the editor holds it as any unsaved edit.
import { markRaw } from 'vue'
import { invoke } from '@/platform/bridge'
import { base64ToBytes } from '@/platform/base64'
import { appDataDir, deleteAppDataFile } from './commands'
import { imageEditorState, loadImageEditor, type ImageEditorSource } from './editor-state'

export const EDITOR_DRAFT_FILE = 'editor-draft.json'

interface StoredDraft {
  version: 1
  src: string
  path: string
  fileName: string
  fromOriginal: boolean
  mime: string
  base64: string
}

export async function writeEditorDraft(source: ImageEditorSource, picture: { base64: string; mime: string }): Promise<void> {
  const value: StoredDraft = {
    version: 1,
    src: source.src.startsWith('data:') ? '' : source.src,
    path: source.path,
    fileName: source.fileName,
    fromOriginal: source.fromOriginal,
    mime: picture.mime,
    base64: picture.base64,
  }
  await invoke('write_data_json', { fileName: EDITOR_DRAFT_FILE, value })
}

function readDraft(raw: unknown): StoredDraft | undefined {
  if (typeof raw !== 'object' || raw === null) return undefined
  const d = raw as Record<string, unknown>
  const text = (v: unknown) => (typeof v === 'string' ? v : '')
  if (d.version !== 1 || text(d.base64) === '' || !text(d.mime).startsWith('image/')) return undefined
  return { version: 1, src: text(d.src), path: text(d.path), fileName: text(d.fileName), fromOriginal: d.fromOriginal === true, mime: text(d.mime), base64: text(d.base64) }
}

/** Opens the editor on a draft left by the page before, if there is one; answers whether it did. */
export async function reopenEditorDraft(): Promise<boolean> {
  let raw: unknown
  try {
    raw = await invoke<unknown>('read_data_json', { fileName: EDITOR_DRAFT_FILE })
  } catch {
    return false
  }
  if (raw === null || raw === undefined) return false
  const draft = readDraft(raw)
  const dir = await appDataDir()
  // Taken once: a damaged draft goes as well, it would fail every start.
  await (dir ? deleteAppDataFile(`${dir}/${EDITOR_DRAFT_FILE}`) : invoke('write_data_json', { fileName: EDITOR_DRAFT_FILE, value: null })).catch(() => {})
  if (!draft || imageEditorState.open || imageEditorState.pending) return false
  let bytes: Uint8Array
  try {
    bytes = base64ToBytes(draft.base64)
    await loadImageEditor()
  } catch {
    return false
  }
  imageEditorState.source = markRaw({ src: draft.src, path: draft.path, fileName: draft.fileName, mime: draft.mime, bytes, fromOriginal: draft.fromOriginal, draft: true })
  imageEditorState.session += 1
  imageEditorState.open = true
  return true
}
