// The page's only road to model services: wraps the core's relay commands and turns
// every failure into one error type that carries the HTTP status.
import { Channel, invoke } from '@/platform/bridge'
import { errorText } from '@/platform/error-text'
import type {
  RelayAnswer,
  RelayChannel,
  RelayRequest,
  RelayStreamEvent,
  StreamRequestOptions,
} from './types'

export class RelayHttpError extends Error {
  status: number
  /** Set by a caller that wants the task queue not to retry this failure. */
  noRetry?: boolean

  constructor(message: string, status: number) {
    super(message)
    this.name = 'RelayHttpError'
    this.status = status
  }
}

interface ChannelLabels {
  request: string
  connection: string
  empty: string
}

const LABELS: Record<'relay' | 'deepseek', ChannelLabels> = {
  relay: { request: '中转站请求失败', connection: '中转站连接失败', empty: '中转站返回空响应' },
  deepseek: {
    request: 'DeepSeek 官方请求失败',
    connection: 'DeepSeek 官方连接失败',
    empty: 'DeepSeek 官方返回空响应',
  },
}

export const UNPARSABLE_REPLY = '中转站返回了无法解析的内容'
const BODY_CUT = 800

export function channelLabels(channel?: RelayChannel | null): ChannelLabels {
  return channel === 'deepseek' ? LABELS.deepseek : LABELS.relay
}

export function relayStatusOf(e: unknown): number | undefined {
  if (e instanceof RelayHttpError) return e.status
  if (e && typeof e === 'object') {
    const s = (e as { status?: unknown }).status
    if (typeof s === 'number' && Number.isFinite(s)) return s
  }
  return undefined
}

export function isRetryableRelayError(e: unknown): boolean {
  const s = relayStatusOf(e)
  return s !== undefined && (s === 0 || s === 429 || s >= 500)
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null
}

function nonBlank(v: unknown): string | undefined {
  return typeof v === 'string' && v.trim() !== '' ? v.trim() : undefined
}

export function errorMessageOf(value: unknown, depth = 0): string | undefined {
  if (typeof value === 'string') return nonBlank(value)
  if (!isRecord(value) || depth > 32) return undefined
  const direct = nonBlank(value.message) ?? nonBlank(value.error)
  if (direct) return direct
  if (isRecord(value.error)) {
    const inner = errorMessageOf(value.error, depth + 1)
    if (inner) return inner
  }
  if (value.data !== undefined) return errorMessageOf(value.data, depth + 1)
  return undefined
}

const LABELLED_LINE = /^(?:中转站|DeepSeek 官方)请求失败 \(\d+\): ([\s\S]*)$/

/** The service's own message inside an error body or a labelled status line. */
export function relayServiceMessage(text: string): string | undefined {
  const t = text.trim()
  if (!t) return undefined
  const m = LABELLED_LINE.exec(t)
  const candidates = m ? [m[1].trim(), t] : [t]
  for (const c of candidates) {
    if (!c.startsWith('{') && !c.startsWith('[')) continue
    let parsed: unknown
    try {
      parsed = JSON.parse(c)
    } catch {
      continue
    }
    const found = errorMessageOf(parsed)
    if (found) return found
  }
  return undefined
}

export function relayErrorText(text: string): string {
  const t = text.trim()
  if (!t) return '生成失败'
  return relayServiceMessage(t) ?? t
}

// The message is shown and logged, so it is masked: a relay may echo the
// request's Authorization header in its error page. The body itself stays data.
function failureFor(status: number, body: string, channel?: RelayChannel | null): RelayHttpError {
  const service = relayServiceMessage(body)
  if (service) return new RelayHttpError(maskLogText(service), status)
  const shown = maskLogText(body).slice(0, BODY_CUT)
  return new RelayHttpError(`${channelLabels(channel).request} (${status}): ${shown}`, status)
}

export function assertRelayOk(answer: RelayAnswer, fallbackBody: string, channel?: RelayChannel | null): void {
  if (answer.status >= 200 && answer.status <= 299) return
  throw failureFor(answer.status, answer.bodyText || fallbackBody, channel)
}

export async function relayFetch(req: RelayRequest): Promise<RelayAnswer> {
  let raw: unknown
  try {
    raw = await invoke('relay_fetch', {
      method: req.method ?? 'POST',
      path: req.path,
      body: req.form ? null : (req.body ?? null),
      form: req.form ?? null,
      channel: req.channel ?? null,
    })
  } catch (e) {
    if (e instanceof RelayHttpError) throw e
    throw new RelayHttpError(errorText(e) || channelLabels(req.channel).connection, 0)
  }
  const rec = isRecord(raw) ? raw : {}
  return {
    status: typeof rec.status === 'number' ? rec.status : 0,
    bodyText: typeof rec.bodyText === 'string' ? rec.bodyText : '',
  }
}

export async function relayJson<T = unknown>(req: RelayRequest): Promise<T> {
  const answer = await relayFetch(req)
  assertRelayOk(answer, '空响应', req.channel)
  if (answer.bodyText.trim() === '') throw new Error(channelLabels(req.channel).empty)
  try {
    return JSON.parse(answer.bodyText) as T
  } catch {
    throw new Error(UNPARSABLE_REPLY)
  }
}

export function randomBase36(n: number): string {
  let s = ''
  while (s.length < n) s += Math.floor(Math.random() * 36).toString(36)
  return s
}

export function abortError(): Error {
  const e = new Error('已取消')
  e.name = 'AbortError'
  return e
}

type StreamItem =
  | { kind: 'data'; data: string }
  | { kind: 'error'; message: string; status: number }
  | { kind: 'end' }

/**
 * The data texts of one streamed relay call, in arrival order. Aborting the signal
 * cancels the stream in the core and ends the sequence with an AbortError; a consumer
 * that stops early cancels it too, so nothing keeps buffering for nobody.
 */
export async function* relayStream(req: StreamRequestOptions): AsyncGenerator<string, void, undefined> {
  const { signal } = req
  if (signal?.aborted) throw abortError()
  const labels = channelLabels(req.channel)
  const requestId = `stream-${Date.now()}-${randomBase36(6)}`
  const items: StreamItem[] = []
  let wake: (() => void) | null = null
  let status = 0
  let closed = false
  let finished = false
  let aborted = false

  const push = (item: StreamItem) => {
    if (closed) return
    items.push(item)
    const w = wake
    wake = null
    w?.()
  }
  const cancelInCore = () => {
    invoke('relay_stream_cancel', { requestId }).catch(() => {})
  }
  const onAbort = () => {
    aborted = true
    cancelInCore()
    const w = wake
    wake = null
    w?.()
  }

  const channel = new Channel<RelayStreamEvent>((ev) => {
    if (!isRecord(ev)) return
    switch (ev.type) {
      case 'status':
        if (typeof ev.status === 'number') status = ev.status
        break
      case 'data':
        if (typeof ev.data === 'string') push({ kind: 'data', data: ev.data })
        break
      case 'error':
        push({ kind: 'error', message: typeof ev.message === 'string' ? ev.message : '', status })
        break
      case 'done':
        push({ kind: 'end' })
        break
    }
  })

  signal?.addEventListener('abort', onAbort)
  const call = invoke('relay_stream', {
    requestId,
    method: 'POST',
    path: req.path,
    body: req.body ?? null,
    channel: req.channel ?? null,
    onEvent: channel,
  }).then(
    () => {},
    (e: unknown) => {
      push({ kind: 'error', message: errorText(e) || labels.connection, status: 0 })
      push({ kind: 'end' })
    },
  )

  try {
    for (;;) {
      if (aborted) throw abortError()
      const item = items.shift()
      if (!item) {
        await new Promise<void>((resolve) => (wake = resolve))
        continue
      }
      if (item.kind === 'data') {
        yield item.data
      } else if (item.kind === 'end') {
        finished = true
        signal?.removeEventListener('abort', onAbort)
        await call
        return
      } else {
        finished = true
        signal?.removeEventListener('abort', onAbort)
        throw streamFailure(item, req.channel)
      }
    }
  } finally {
    closed = true
    items.length = 0
    signal?.removeEventListener('abort', onAbort)
    if (!finished && !aborted) cancelInCore()
  }
}

function streamFailure(item: { message: string; status: number }, channel?: RelayChannel | null): RelayHttpError {
  const raw = item.message.trim()
  // A non-2xx status carries the vendor's raw body: show its message, or a bounded status line
  // (an empty body reads as relayJson's does, so an answered request never looks unreachable).
  if (item.status > 0 && (item.status < 200 || item.status > 299)) return failureFor(item.status, raw || '空响应', channel)
  if (!raw) return new RelayHttpError(channelLabels(channel).connection, item.status)
  return new RelayHttpError(relayErrorText(raw), item.status)
}

/** The common API-key prefix, as the masking knows it. */
export const KEY_PREFIX = 'sk-'

/** Hides every API key and bearer token in a text bound for the log. */
export function maskLogText(text: string): string {
  return text
    .replace(new RegExp(`${KEY_PREFIX}[A-Za-z0-9_-]{8,}`, 'g'), `${KEY_PREFIX}***`)
    .replace(/bearer\s+\S+/gi, 'Bearer ***')
}

export async function appendLog(level: string, text: string): Promise<void> {
  try {
    await invoke('append_log', { level, message: maskLogText(text) })
  } catch {
    // logging must never break the caller
  }
}
