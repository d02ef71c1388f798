// The status lines of transfers, shared by the sheets, the history list and the frame's
// count of running work.
import { isolate } from './format'
import { sheetTexts, transferStatusTexts } from './texts'
import type { LanOutgoingEvent, LanProgress, LanTransfer } from './types'

/** An ended send's sheet stays this long before it closes by itself. */
export const OUTGOING_CLOSE_MS = 1600

export function isIncomingProgress(progress: LanProgress | null | undefined): progress is LanProgress {
  return !!progress && progress.direction !== 'out'
}

export function isOutgoingActive(status: string | null | undefined): boolean {
  return status === 'waiting' || status === 'sending'
}

// The core's own failures are Chinese sentences; a transport's text (libcurl's English) is
// only the cause, shown after the Chinese line.
const ownSentence = (text: string) => /[\u3400-\u9fff]/.test(text)

/** The cause under a failed send's line: a foreign failure text, else nothing. */
export function outgoingCause(event: Pick<LanOutgoingEvent, 'status' | 'error'>): string {
  if (event.status !== 'failed' || !event.error || ownSentence(event.error)) return ''
  return event.error
}

/** A send's rejection as one line for a toast. */
export function sendFailureText(error: string): string {
  if (!error) return sheetTexts.sendFailed
  return ownSentence(error) ? error : sheetTexts.sendFailedWith(error)
}

export function outgoingStatusText(event: Pick<LanOutgoingEvent, 'status' | 'peerAlias' | 'error'>): string {
  switch (event.status) {
    case 'waiting':
      return sheetTexts.waiting(isolate(event.peerAlias))
    case 'sending':
      return sheetTexts.sendingTo(isolate(event.peerAlias))
    case 'done':
      return sheetTexts.delivered
    case 'rejected':
      return sheetTexts.rejected
    case 'cancelled':
      return event.error || sheetTexts.cancelled
    default:
      return event.error && ownSentence(event.error) ? event.error : sheetTexts.sendFailed
  }
}

/** Whole seconds until the offer expires, rounded up; 0 without an expiry or once it passed. */
export function secondsLeft(expiresAt: number | null | undefined, now: number): number {
  if (typeof expiresAt !== 'number' || !Number.isFinite(expiresAt)) return 0
  return Math.max(0, Math.ceil((expiresAt - now) / 1000))
}

export function transferStatusText(t: Pick<LanTransfer, 'status' | 'error'>): string {
  switch (t.status) {
    case 'sending':
      return transferStatusTexts.sending
    case 'receiving':
      return transferStatusTexts.receiving
    case 'done':
      return transferStatusTexts.done
    case 'rejected':
      return transferStatusTexts.rejected
    case 'cancelled':
      return t.error || transferStatusTexts.cancelled
    case 'failed':
      return t.error || transferStatusTexts.failed
    default:
      return String(t.status)
  }
}

export function isFailedTransfer(status: string): boolean {
  return status === 'failed' || status === 'rejected' || status === 'cancelled'
}
