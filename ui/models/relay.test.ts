import { beforeEach, describe, expect, it, vi } from 'vitest'
import { Channel, callsOf, handle, resetBridge, scriptStreams } from './testing/fake-bridge'
import {
  RelayHttpError,
  appendLog,
  isRetryableRelayError,
  maskLogText,
  relayErrorText,
  relayFetch,
  relayJson,
  relayServiceMessage,
  relayStatusOf,
  relayStream,
} from './relay'

vi.mock('@/platform/bridge', () => import('./testing/fake-bridge'))

beforeEach(() => resetBridge())

function answer(status: number, bodyText: string) {
  handle('relay_fetch', () => ({ status, bodyText }))
}

async function caught(p: Promise<unknown>): Promise<unknown> {
  try {
    await p
  } catch (e) {
    return e
  }
  throw new Error('expected a failure')
}

const html = `<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>${'x'.repeat(1000)}</body></html>`

describe('relayJson', () => {
  it.each([
    ['401 with error.message', 401, '{"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}}', null, 'Incorrect API key provided'],
    ['429 with an error text', 429, '{"error":"  rate limited  "}', null, 'rate limited'],
    ['400 with a top-level message', 400, '{"message":"bad size","code":"InvalidParameter"}', null, 'bad size'],
    ['500 with data.error.message', 500, '{"data":{"error":{"message":"deep"}}}', null, 'deep'],
    ['403 with a blank message but error object', 403, '{"message":" ","error":{"message":"forbidden"}}', null, 'forbidden'],
    ['502 HTML page', 502, html, null, `中转站请求失败 (502): ${html.slice(0, 800)}`],
    ['503 plain text, official channel', 503, 'busy', 'deepseek', 'DeepSeek 官方请求失败 (503): busy'],
    ['500 empty body', 500, '', null, '中转站请求失败 (500): 空响应'],
    ['400 JSON without a message', 400, '{"error":{}}', null, '中转站请求失败 (400): {"error":{}}'],
    ['404 JSON list', 404, '[1,2]', null, '中转站请求失败 (404): [1,2]'],
    ['400 broken JSON', 400, '{"error":', null, '中转站请求失败 (400): {"error":'],
    // A relay that echoes the request's Authorization header: the key never reaches the message.
    ['401 page echoing the header', 401, '<pre>Authorization: Bearer sk-live1234567890abc</pre>', null,
      '中转站请求失败 (401): <pre>Authorization: Bearer ***'],
    ['401 message echoing the key', 401, '{"error":{"message":"key sk-live1234567890abc is invalid"}}', null,
      'key sk-*** is invalid'],
    ['key straddling the 800-character cut', 500, `${'y'.repeat(795)} sk-live1234567890abc`, null,
      `中转站请求失败 (500): ${'y'.repeat(795)} sk-*`],
  ] as const)('%s', async (_n, status, body, channel, message) => {
    answer(status, body)
    const e = await caught(relayJson({ path: '/x', body: {}, channel }))
    expect(e).toBeInstanceOf(RelayHttpError)
    expect(e).toMatchObject({ name: 'RelayHttpError', status, message })
  })

  it.each([
    [200, '', null, '中转站返回空响应'],
    [200, '  \n', 'deepseek', 'DeepSeek 官方返回空响应'],
    [204, '', null, '中转站返回空响应'],
    [200, '<html>ok</html>', null, '中转站返回了无法解析的内容'],
    [200, 'data: {"a":1}', 'deepseek', '中转站返回了无法解析的内容'],
  ] as const)('a %i answer %j on %s throws a plain error', async (status, body, channel, message) => {
    answer(status, body)
    const e = await caught(relayJson({ path: '/x', channel }))
    expect(e).not.toBeInstanceOf(RelayHttpError)
    expect((e as Error).message).toBe(message)
    expect(relayStatusOf(e)).toBeUndefined()
  })

  it('answers the parsed body of a 2xx answer', async () => {
    answer(201, '{"data":[{"url":"https://x/a.png"}]}')
    expect(await relayJson({ path: '/x' })).toEqual({ data: [{ url: 'https://x/a.png' }] })
  })
})

describe('relayFetch', () => {
  it('sends POST by default, null for what is absent, and no body beside a form', async () => {
    answer(200, '{}')
    await relayFetch({ path: '/a', body: { k: 1 } })
    await relayFetch({ method: 'GET', path: '/b', channel: 'deepseek' })
    const form = { fields: { n: '1' }, files: [] }
    await relayFetch({ path: '/c', body: { ignored: true }, form })
    expect(callsOf('relay_fetch')).toEqual([
      { method: 'POST', path: '/a', body: { k: 1 }, form: null, channel: null },
      { method: 'GET', path: '/b', body: null, form: null, channel: 'deepseek' },
      { method: 'POST', path: '/c', body: null, form, channel: null },
    ])
  })

  it.each([
    ['连不上中转站；connection refused', null, '连不上中转站；connection refused'],
    ['', null, '中转站连接失败'],
    ['', 'deepseek', 'DeepSeek 官方连接失败'],
  ] as const)('turns the rejection %j into status 0', async (text, channel, message) => {
    handle('relay_fetch', () => {
      throw text
    })
    const e = await caught(relayFetch({ path: '/x', channel }))
    expect(e).toMatchObject({ name: 'RelayHttpError', status: 0, message })
  })
})

describe('error helpers', () => {
  it.each([
    ['', '生成失败'],
    ['   ', '生成失败'],
    [' plain failure ', 'plain failure'],
    ['{"error":{"message":"quota exceeded"}}', 'quota exceeded'],
    ['中转站请求失败 (429): {"error":{"message":"slow down"}}', 'slow down'],
    ['DeepSeek 官方请求失败 (402): {"error":{"message":"Insufficient Balance"}}', 'Insufficient Balance'],
    ['中转站请求失败 (502): <html>', '中转站请求失败 (502): <html>'],
  ])('relayErrorText(%j)', (input, out) => {
    expect(relayErrorText(input)).toBe(out)
  })

  it('finds nothing in text without a service message', () => {
    expect(relayServiceMessage('{"ok":true}')).toBeUndefined()
  })

  it.each([
    [new RelayHttpError('x', 0), 0, true],
    [new RelayHttpError('x', 429), 429, true],
    [new RelayHttpError('x', 500), 500, true],
    [new RelayHttpError('x', 504), 504, true],
    [new RelayHttpError('x', 400), 400, false],
    [{ status: 503 }, 503, true],
    [{ status: '503' }, undefined, false],
    [{ status: Number.NaN }, undefined, false],
    [new Error('(503)'), undefined, false],
    ['text', undefined, false],
  ])('status of %j', (e, status, retry) => {
    expect(relayStatusOf(e)).toBe(status)
    expect(isRetryableRelayError(e)).toBe(retry)
  })
})

async function collect(it: AsyncIterable<string>): Promise<string[]> {
  const out: string[] = []
  for await (const d of it) out.push(d)
  return out
}

describe('relayStream', () => {
  it('hands out data texts in order and sends the request with a fresh id', async () => {
    scriptStreams({ status: 200, data: ['a', '', '[DONE]'] })
    expect(await collect(relayStream({ path: '/chat/completions', body: { m: 1 } }))).toEqual(['a', '', '[DONE]'])
    const [args] = callsOf('relay_stream')
    expect(args).toMatchObject({ method: 'POST', path: '/chat/completions', body: { m: 1 }, channel: null })
    expect(args.requestId).toMatch(/^stream-\d+-[0-9a-z]{6}$/)
    expect(args.onEvent).toBeInstanceOf(Channel)
  })

  it.each([
    ['a 401 JSON body', 401, '{"error":{"message":"bad key"}}', 'bad key', 401],
    ['a 502 HTML page', 502, html, `中转站请求失败 (502): ${html.slice(0, 800)}`, 502],
    ['a stall after data', 200, '中转站长时间没有响应（超时）；read timeout', '中转站长时间没有响应（超时）；read timeout', 200],
    ['an empty message', 200, '', '中转站连接失败', 200],
    ['a 503 with an empty body', 503, '', '中转站请求失败 (503): 空响应', 503],
  ])('fails on %s with the status seen', async (_n, status, message, text, seen) => {
    scriptStreams({ status, data: status === 200 ? ['x'] : [], end: { error: message } })
    const got: string[] = []
    const e = await caught(
      (async () => {
        for await (const d of relayStream({ path: '/p' })) got.push(d)
      })(),
    )
    expect(e).toMatchObject({ name: 'RelayHttpError', status: seen, message: text })
    expect(got).toEqual(status === 200 ? ['x'] : [])
  })

  it('fails with status 0 when the command itself rejects', async () => {
    scriptStreams({ reject: '无法读取渠道配置' })
    const e = await caught(collect(relayStream({ path: '/p', channel: 'deepseek' })))
    expect(e).toMatchObject({ status: 0, message: '无法读取渠道配置' })
  })

  it('cancels by request id when the signal aborts, and ends at once', async () => {
    handle('relay_stream', () => new Promise(() => {}))
    handle('relay_stream_cancel', () => null)
    const ac = new AbortController()
    const p = collect(relayStream({ path: '/p', signal: ac.signal }))
    await vi.waitFor(() => expect(callsOf('relay_stream')).toHaveLength(1))
    ac.abort()
    const e = await caught(p)
    expect(e).toMatchObject({ name: 'AbortError', message: '已取消' })
    expect(callsOf('relay_stream_cancel')).toEqual([{ requestId: callsOf('relay_stream')[0].requestId }])
  })

  it('does not start when the signal is already aborted', async () => {
    const ac = new AbortController()
    ac.abort()
    await expect(collect(relayStream({ path: '/p', signal: ac.signal }))).rejects.toMatchObject({ name: 'AbortError' })
    expect(callsOf('relay_stream')).toHaveLength(0)
  })

  it('cancels in the core when the consumer stops early, but not after a normal end', async () => {
    handle('relay_stream_cancel', () => null)
    scriptStreams({ status: 200, data: ['a', 'b', 'c'] })
    for await (const d of relayStream({ path: '/p' })) if (d === 'a') break
    expect(callsOf('relay_stream_cancel')).toHaveLength(1)
    await collect(relayStream({ path: '/p' }))
    expect(callsOf('relay_stream_cancel')).toHaveLength(1)
  })
})

describe('log masking', () => {
  it.each([
    ['Authorization: Bearer abc.def key=sk-abcdefghij', 'Authorization: Bearer *** key=sk-***'],
    ['sk-1234567 stays', 'sk-1234567 stays'],
    ['two sk-aaaaaaaa_1 and sk-bbbbbbbb-2', 'two sk-*** and sk-***'],
    ['BEARER\ttok1 then bearer tok2', 'Bearer *** then Bearer ***'],
    ['nothing secret here', 'nothing secret here'],
  ])('maskLogText(%j)', (input, out) => {
    expect(maskLogText(input)).toBe(out)
  })

  it('sends the masked line and swallows a failure', async () => {
    handle('append_log', () => {
      throw '写日志失败'
    })
    await expect(appendLog('warn', 'key sk-abcdefghijkl')).resolves.toBeUndefined()
    expect(callsOf('append_log')).toEqual([{ level: 'warn', message: 'key sk-***' }])
  })
})
