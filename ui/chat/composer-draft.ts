// What was typed in the chat box and not sent yet, kept in chat-draft.json (written
// 400 ms after the last key, and at once when the page closes or another page takes
// over), so a reload or 在此标签页继续 finds it where it was.
import { dataFile } from '@/files/data-file'
import { delayedFile } from '@/workbench/delayed-file'

export const CHAT_DRAFT_FILE = 'chat-draft.json'
/** As much as the box takes in sense: a draft longer than this is kept cut. */
export const CHAT_DRAFT_MAX = 100_000

export interface ChatDraftFile {
  version: 1
  text: string
}

export function normalizeChatDraft(raw: unknown): ChatDraftFile {
  if (typeof raw !== 'object' || raw === null) throw new Error('not a record')
  const text = (raw as Record<string, unknown>).text
  return { version: 1, text: typeof text === 'string' ? text.slice(0, CHAT_DRAFT_MAX) : '' }
}

export function chatDraftStore(onError: (e: unknown) => void) {
  return delayedFile(dataFile(CHAT_DRAFT_FILE, normalizeChatDraft, () => ({ version: 1, text: '' })), onError)
}
