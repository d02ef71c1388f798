// The model road end to end: the page's adapters, the bridge, the core's relay
// commands and a fake relay station on loopback, with nothing mocked in between.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { ServerResponse } from 'node:http'
import {
  injectTestBundle,
  startApp,
  startLoopbackServer,
  type LoopbackServer,
  type RecordedRequest,
  type RunningApp,
} from './harness'
import type { StreamDelta } from '@/models/types'

const KEY = 'sk-road-e2e-4242'
const PNG_B64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='
const JPEG_B64 = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0xff, 0xd9]).toString(
  'base64',
)

let app: RunningApp
let relay: LoopbackServer

beforeAll(async () => {
  // bypassCSP only lets the injected test bundle in; the served page is unchanged.
  app = await startApp({ bypassCSP: true })
  relay = await startLoopbackServer((_req, res) => {
    res.writeHead(404)
    res.end()
  })
  await app.page.waitForSelector('[data-home]', { timeout: 10_000 })
  await injectTestBundle(app.page)
  const saved = await app.page.evaluate(
    ({ baseUrl, key }) =>
      window.__e2e.invoke('save_channel', {
        config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl },
        apiKey: key,
        clearKey: false,
      }),
    { baseUrl: `${relay.url}/v1`, key: KEY },
  )
  expect(saved).toMatchObject({ hasApiKey: true, config: { baseUrl: `${relay.url}/v1` } })
})

afterAll(async () => {
  await relay?.close()
  await app?.stop()
})

/** The JSON text the core sends: compact, object keys in ascending order at every depth. */
function canonicalJson(v: unknown): string {
  const sort = (x: unknown): unknown => {
    if (Array.isArray(x)) return x.map(sort)
    if (x && typeof x === 'object') {
      const rec = x as Record<string, unknown>
      return Object.fromEntries(
        Object.keys(rec)
          .sort()
          .map((k) => [k, sort(rec[k])]),
      )
    }
    return x
  }
  return JSON.stringify(sort(v))
}

function newRequests(from: number): RecordedRequest[] {
  return relay.requests.slice(from)
}

function sseChunk(value: unknown): string {
  return `data: ${JSON.stringify(value)}\n\n`
}

function chatChunk(delta: Record<string, unknown>, finish: string | null = null): string {
  return sseChunk({
    id: 'chatcmpl-e2e',
    object: 'chat.completion.chunk',
    model: 'gpt-4o-mini',
    choices: [{ index: 0, delta, finish_reason: finish }],
  })
}

interface StreamRun {
  deltas: StreamDelta[]
  finished: boolean
  error?: { message: string; status?: number }
}

describe('streamed chat through the openai-chat adapter', () => {
  it('yields each delta as it arrives, then the final text and usage', async () => {
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    relay.handle(async (_req, res) => {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' })
      res.write(chatChunk({ role: 'assistant', content: '' }))
      res.write(chatChunk({ reasoning_content: '想一想' }))
      res.write(chatChunk({ content: '你好' }))
      res.write(chatChunk({ content: '，' }))
      // Hold the rest until the page has shown the first part: proves nothing buffers to the end.
      await gate
      res.write(chatChunk({ content: '世界' }))
      res.write(chatChunk({}, 'stop'))
      res.write(
        sseChunk({
          id: 'chatcmpl-e2e',
          object: 'chat.completion.chunk',
          choices: [],
          usage: { prompt_tokens: 12, completion_tokens: 3, total_tokens: 15, completion_tokens_details: { reasoning_tokens: 2 } },
        }),
      )
      res.end('data: [DONE]\n\n')
    })
    const from = relay.requests.length
    const request = {
      model: 'gpt-4o-mini',
      messages: [
        { role: 'system' as const, parts: [{ type: 'text' as const, text: '你是助手' }] },
        { role: 'user' as const, parts: [{ type: 'text' as const, text: '打个招呼' }] },
      ],
    }

    try {
      await app.page.evaluate((req) => {
        const run: StreamRun = { deltas: [], finished: false }
        ;(window as unknown as { __stream: StreamRun }).__stream = run
        const stream = window.__e2e.getProviderAdapter('openai-chat').streamText!(req)
        void (async () => {
          try {
            for await (const d of stream) run.deltas.push(d)
          } catch (e) {
            run.error = { message: window.__e2e.errorText(e), status: window.__e2e.relayStatusOf(e) }
          } finally {
            run.finished = true
          }
        })()
      }, request)

      await app.page.waitForFunction(
        () => (window as unknown as { __stream: StreamRun }).__stream.deltas.length >= 3,
        undefined,
        { timeout: 10_000 },
      )
      const early = await app.page.evaluate(() => (window as unknown as { __stream: StreamRun }).__stream)
      expect(early).toEqual({
        deltas: [
          { type: 'reasoning', delta: '想一想' },
          { type: 'text', delta: '你好' },
          { type: 'text', delta: '，' },
        ],
        finished: false,
      })
    } finally {
      release()
    }

    await app.page.waitForFunction(() => (window as unknown as { __stream: StreamRun }).__stream.finished, undefined, {
      timeout: 10_000,
    })
    const run = await app.page.evaluate(() => (window as unknown as { __stream: StreamRun }).__stream)
    expect(run.error).toBeUndefined()
    expect(run.deltas).toEqual([
      { type: 'reasoning', delta: '想一想' },
      { type: 'text', delta: '你好' },
      { type: 'text', delta: '，' },
      { type: 'text', delta: '世界' },
      { type: 'finish', reason: 'stop' },
      { type: 'usage', prompt: 12, completion: 3, reasoning: 2 },
      { type: 'done' },
    ])
    const text = run.deltas.map((d) => (d.type === 'text' ? d.delta : '')).join('')
    expect(text).toBe('你好，世界')

    const sent = newRequests(from)
    expect(sent).toHaveLength(1)
    expect(sent[0]).toMatchObject({
      method: 'POST',
      url: '/v1/chat/completions',
      headers: { authorization: `Bearer ${KEY}`, accept: 'text/event-stream', 'content-type': 'application/json' },
    })
    const body = {
      model: 'gpt-4o-mini',
      messages: [
        { role: 'system', content: '你是助手' },
        { role: 'user', content: '打个招呼' },
      ],
      stream: true,
      stream_options: { include_usage: true },
    }
    expect(sent[0].body).toBe(canonicalJson(body))
  })
})

describe('image generation through the openai-image adapter on the task queue', () => {
  it.each([
    { name: 'the first answer', statuses: [200], image: PNG_B64, mimeType: 'image/png', attempts: 1 },
    { name: 'a retry after a busy 503', statuses: [503, 200], image: JPEG_B64, mimeType: 'image/jpeg', attempts: 2 },
  ])('delivers the base64 image and its MIME type on $name', async ({ statuses, image, mimeType, attempts }) => {
    let answered = 0
    relay.handle((_req, res) => {
      const status = statuses[Math.min(answered++, statuses.length - 1)]
      if (status !== 200) {
        res.writeHead(status, { 'content-type': 'text/html' })
        res.end('<html><body>busy</body></html>')
        return
      }
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end(JSON.stringify({ created: 1, data: [{ b64_json: image }] }))
    })
    const from = relay.requests.length

    const out = await app.page.evaluate(async () => {
      const lv = window.__e2e
      const queue = new lv.TaskQueue(2)
      let result: unknown
      const id = queue.enqueue({
        kind: 'image',
        title: '一只猫',
        run: async () => {
          result = await lv.openAiImage({ model: 'gpt-image-1', prompt: '一只猫', aspectRatio: '3:2' })
          return { resultText: 'ok' }
        },
      })
      await new Promise<void>((resolve) => {
        const stop = queue.subscribe((tasks) => {
          const t = tasks.find((x) => x.id === id)
          if (t && (t.status === 'succeeded' || t.status === 'failed' || t.status === 'cancelled')) {
            queueMicrotask(() => stop())
            resolve()
          }
        })
      })
      const task = queue.get(id)!
      return { status: task.status, attempts: task.attempts, error: task.error, result }
    })

    expect(out).toEqual({ status: 'succeeded', attempts, result: { b64: image, mimeType } })
    const sent = newRequests(from)
    expect(sent).toHaveLength(statuses.length)
    for (const req of sent) {
      expect(req).toMatchObject({
        method: 'POST',
        url: '/v1/images/generations',
        headers: { authorization: `Bearer ${KEY}`, accept: 'application/json', 'content-type': 'application/json' },
      })
      expect(req.body).toBe(
        canonicalJson({
          model: 'gpt-image-1',
          prompt: '一只猫',
          n: 1,
          size: '1536x1024',
          background: 'opaque',
          moderation: 'low',
        }),
      )
    }
  })
})

describe('a refused key', () => {
  const jsonError = JSON.stringify({
    error: { message: 'Incorrect API key provided', type: 'invalid_request_error', code: 'invalid_api_key' },
  })
  it.each([
    { name: 'a streamed chat, JSON error body', call: 'stream', body: jsonError, message: 'Incorrect API key provided' },
    { name: 'an image, JSON error body', call: 'image', body: jsonError, message: 'Incorrect API key provided' },
    { name: 'a streamed chat, plain body', call: 'stream', body: 'Unauthorized', message: '中转站请求失败 (401): Unauthorized' },
    { name: 'an image, plain body', call: 'image', body: 'Unauthorized', message: '中转站请求失败 (401): Unauthorized' },
    // A relay that echoes the Authorization header: the key never reaches the page's message.
    { name: 'a streamed chat, header echoed', call: 'stream', body: '<pre>{auth}</pre>', message: '中转站请求失败 (401): <pre>authorization: Bearer ***' },
    { name: 'an image, header echoed', call: 'image', body: '<pre>{auth}</pre>', message: '中转站请求失败 (401): <pre>authorization: Bearer ***' },
  ])('ends $name in the adapter error with status 401, once', async ({ call, body, message }) => {
    relay.handle((req, res: ServerResponse) => {
      res.writeHead(401, { 'content-type': body.startsWith('{') ? 'application/json' : 'text/plain' })
      res.end(body.replace('{auth}', `authorization: ${req.headers.authorization}`))
    })
    const from = relay.requests.length

    const out = await app.page.evaluate(async (call) => {
      const lv = window.__e2e
      const deltas: unknown[] = []
      try {
        if (call === 'stream') {
          const stream = lv.getProviderAdapter('openai-chat').streamText!({
            model: 'gpt-4o-mini',
            messages: [{ role: 'user', parts: [{ type: 'text', text: '你好' }] }],
          })
          for await (const d of stream) deltas.push(d)
        } else {
          await lv.openAiImage({ model: 'gpt-image-1', prompt: '一只猫', aspectRatio: '1:1' })
        }
        return { resolved: true, deltas }
      } catch (e) {
        return { name: (e as Error).name, message: lv.errorText(e), status: lv.relayStatusOf(e), deltas }
      }
    }, call)

    expect(out).toEqual({ name: 'RelayHttpError', message, status: 401, deltas: [] })
    expect(newRequests(from)).toHaveLength(1)
    expect(newRequests(from)[0].headers.authorization).toMatch(/^Bearer sk-/)
  })
})
