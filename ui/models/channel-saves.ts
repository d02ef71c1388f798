// When and what the channel sections save. Each channel has one queue: saves run one
// after another, and a test or a clear waits for the saves queued before it.
import { normalizeBaseUrl } from './channels'
import { channelTexts } from './texts'

export type SaveDecision =
  | { kind: 'none' }
  | { kind: 'error'; message: string }
  | { kind: 'save'; baseUrl: string; apiKey?: string }

export function relaySaveDecision(input: { baseUrl: string; typedKey: string; savedBaseUrl: string }): SaveDecision {
  const baseUrl = normalizeBaseUrl(input.baseUrl)
  const key = input.typedKey.trim()
  if (baseUrl === input.savedBaseUrl && key === '') return { kind: 'none' }
  if (baseUrl === '') return { kind: 'error', message: channelTexts.baseUrlEmpty }
  return key ? { kind: 'save', baseUrl, apiKey: key } : { kind: 'save', baseUrl }
}

export type OfficialDecision = { kind: 'none' } | { kind: 'save'; apiKey: string }

export function officialSaveDecision(input: { typedKey: string }): OfficialDecision {
  const key = input.typedKey.trim()
  return key ? { kind: 'save', apiKey: key } : { kind: 'none' }
}

/** Runs the given steps one after another, in the order they were queued; a failure does not stop the queue. */
export function createSaveQueue() {
  let tail: Promise<unknown> = Promise.resolve()
  return {
    run<T>(step: () => Promise<T>): Promise<T> {
      const p = tail.then(() => step())
      tail = p.catch(() => {})
      return p
    },
    /** Settles once every step queued so far has settled. */
    idle(): Promise<void> {
      return tail.then(() => {})
    },
  }
}

export type SaveQueue = ReturnType<typeof createSaveQueue>
