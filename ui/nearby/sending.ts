// Sending from the Nearby page: files picked in the open dialog, or dropped on a peer.
import { toastError } from '@/components/ui/toast'
import { saveLocalFile } from '@/files/commands'
import { readMediaDragData } from '@/files/drag'
import { bytesToBase64 } from '@/platform/base64'
import { openFilesDialog } from '@/platform/dialogs'
import { errorText } from '@/platform/error-text'
import { baseName, sanitizeOutboxName } from './format'
import { sendToPeer } from './store'
import { nearbyTexts } from './texts'
import type { LanSendFile } from './types'

export const MAX_PICKED_FILES = 10
export const MAX_DROPPED_BYTES = 83_886_080
export const OUTBOX_DIR = 'lan-outbox'

function quiet(p: Promise<void>): Promise<void> {
  // The store has shown the failure already.
  return p.catch(() => {})
}

export async function pickAndSend(peerId: string): Promise<void> {
  const paths = await openFilesDialog()
  if (!paths || paths.length === 0) return
  if (paths.length > MAX_PICKED_FILES) {
    toastError(nearbyTexts.tooManyFiles)
    return
  }
  await quiet(sendToPeer(peerId, paths.map((path) => ({ path, name: baseName(path) }))))
}

/**
 * The name a dropped file is stored under: the drop's time in base 36, the file's place in
 * the drop, and its cleaned name. The place keeps two files of one name apart, since the
 * store overwrites a file of the same name.
 */
export function outboxName(stamp: number, index: number, name: string): string {
  return `${stamp.toString(36)}-${index}-${sanitizeOutboxName(name)}`
}

export async function dropOnPeer(peerId: string, dt: DataTransfer | null): Promise<void> {
  const own = readMediaDragData(dt)
  if (own?.path) {
    await quiet(sendToPeer(peerId, [{ path: own.path, name: own.name || baseName(own.path) }]))
    return
  }
  if (own?.kind === 'text' && own.text) {
    await quiet(sendToPeer(peerId, [{ text: own.text, name: own.name || nearbyTexts.droppedText }]))
    return
  }
  const files = [...(dt?.files ?? [])]
  if (files.length === 0) return
  const stamp = Date.now()
  const collected: LanSendFile[] = []
  for (const [index, file] of files.entries()) {
    if (file.size > MAX_DROPPED_BYTES) {
      toastError(nearbyTexts.bigFile)
      continue
    }
    try {
      const bytes = new Uint8Array(await file.arrayBuffer())
      const path = await saveLocalFile({
        suggestedName: outboxName(stamp, index, file.name),
        contentsBase64: bytesToBase64(bytes),
        subdirectory: OUTBOX_DIR,
      })
      collected.push({ path, name: file.name, ...(file.type ? { mime: file.type } : {}) })
    } catch (e) {
      toastError(errorText(e))
      return
    }
  }
  if (collected.length > 0) await quiet(sendToPeer(peerId, collected))
}
