import { beforeEach, describe, expect, it, vi } from 'vitest'
import { callsOf, handle, resetBridge, scriptStreams, sseData } from './testing/fake-bridge'
import { fixtureJson, fixtureText } from './testing/fixtures'
import { getProviderAdapter } from './providers'
import { parseChatCompletionChunk, parseGeminiChunk } from './text-adapters'
import type { ProviderMessage, StreamDelta, StreamRequest, TextRequest, ToolSpec } from './types'

vi.mock('@/platform/bridge', () => import('./testing/fake-bridge'))

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='
const JPG = '/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP'
const WEBP = 'UklGRiQAAABXRUJQVlA4IBgAAAAwAQCdASoBAAEAAwA0JaQAA3AA/vuUAAA='

beforeEach(() => resetBridge())

const ok = (v: unknown) => ({ status: 200, bodyText: typeof v === 'string' ? v : JSON.stringify(v) })

function answer(reply: { status: number; bodyText: string }) {
  handle('relay_fetch', () => reply)
}

async function collect(it: AsyncIterable<StreamDelta>): Promise<StreamDelta[]> {
  const out: StreamDelta[] = []
  for await (const d of it) out.push(d)
  return out
}

const text = (s: string): ProviderMessage['parts'][number] => ({ type: 'text', text: s })
const weather: ToolSpec = {
  name: 'get_weather',
  description: 'Get the current weather',
  parameters: { type: 'object', properties: { city: { type: 'string', description: 'City name' } }, required: ['city'] },
}

describe('generateText', () => {
  it.each([
    [
      'openai-chat on the relay with system, images and thinking',
      'openai-chat',
      {
        model: 'gpt-5.5',
        system: '你是一名提示词润色助手。',
        prompt: '把这张图写成一句提示词',
        images: [{ b64: PNG, mimeType: 'image/png' }],
        temperature: 0.3,
        maxTokens: 512,
        thinking: true,
      },
      null,
      '/chat/completions',
      'openai-chat.generate.request.json',
      'openai-chat.generate.reply.json',
      '清晨窗台上的橘猫，柔和逆光，胶片质感。',
    ],
    [
      'openai-chat on the official DeepSeek channel with defaults',
      'openai-chat',
      { model: 'deepseek-chat', prompt: '用一句话介绍杭州', thinking: false },
      'deepseek',
      '/chat/completions',
      'deepseek-chat.generate.request.json',
      'deepseek-chat.generate.reply.json',
      '杭州是一座以西湖闻名的江南城市。',
    ],
    [
      'gemini with system and an image, thoughts left out',
      'gemini',
      { model: 'gemini-3.7-flash', system: 'Describe images briefly.', prompt: '这是什么？', images: [{ b64: `data:image/png;base64,${PNG}` }], temperature: 1 },
      null,
      '/v1beta/models/gemini-3.7-flash:generateContent',
      'gemini.generate.request.json',
      'gemini.generate.reply.json',
      '这是一只橘猫。',
    ],
  ] as const)('%s', async (_n, kind, req, channel, path, requestFile, replyFile, out) => {
    answer(ok(fixtureJson(replyFile)))
    const r = await getProviderAdapter(kind).generateText!(req as TextRequest, { channel })
    expect(r).toEqual({ text: out })
    const [call] = callsOf('relay_fetch')
    expect(call).toMatchObject({ method: 'POST', path, channel })
    expect(call.body).toEqual(fixtureJson(requestFile))
  })

  it('sends 0.7, 8192 and no thinking key when the request names none', async () => {
    answer(ok(fixtureJson('openai-chat.generate.reply.json')))
    await getProviderAdapter('openai-chat').generateText!({ model: 'm', prompt: 'hi' })
    expect(callsOf('relay_fetch')[0].body).toEqual({ model: 'm', messages: [{ role: 'user', content: 'hi' }], temperature: 0.7, max_tokens: 8192 })
  })

  it('encodes the gemini model as one path component', async () => {
    answer(ok(fixtureJson('gemini.generate.reply.json')))
    await getProviderAdapter('gemini').generateText!({ model: 'tuned/model 1', prompt: 'x' })
    expect(callsOf('relay_fetch')[0].path).toBe('/v1beta/models/tuned%2Fmodel%201:generateContent')
  })

  it.each([
    ['openai-chat', { choices: [{ message: { content: '   ' } }] }, '对话接口未返回文本'],
    ['openai-chat', { choices: [] }, '对话接口未返回文本'],
    ['openai-chat', { choices: [{ message: { content: [{ type: 'text', text: 'x' }] } }] }, '对话接口未返回文本'],
    ['gemini', { candidates: [{ content: { parts: [{ text: 'only thinking', thought: true }] } }] }, 'Gemini 未返回文本'],
    ['gemini', { promptFeedback: { blockReason: 'SAFETY' } }, 'Gemini 未返回文本'],
  ] as const)('%s without text: %j', async (kind, reply, message) => {
    answer(ok(reply))
    await expect(getProviderAdapter(kind).generateText!({ model: 'm', prompt: 'p' })).rejects.toThrow(message)
  })

  it.each([
    [{ status: 401, bodyText: '{"error":{"message":"Authentication Fails (no such user)","type":"authentication_error"}}' }, 'deepseek', { status: 401, message: 'Authentication Fails (no such user)' }],
    [ok(''), 'deepseek', { message: 'DeepSeek 官方返回空响应' }],
    [ok('<!doctype html><title>Login</title>'), null, { message: '中转站返回了无法解析的内容' }],
  ] as const)('passes the relay failure %#', async (reply, channel, error) => {
    answer(reply)
    await expect(getProviderAdapter('openai-chat').generateText!({ model: 'm', prompt: 'p' }, { channel })).rejects.toMatchObject(error)
  })
})

describe('streamText request bodies', () => {
  it('openai-chat with tools, history and thinking', async () => {
    scriptStreams({ status: 200, data: ['[DONE]'] })
    const req: StreamRequest = {
      model: 'gpt-5.5',
      thinking: true,
      tools: [weather],
      messages: [
        { role: 'system', parts: [text('You are a helpful assistant.')] },
        { role: 'user', parts: [text("What's the weather in Paris?"), { type: 'image', b64: `data:IMAGE/JPEG;base64,${JPG}`, mimeType: 'image/jpeg' }] },
        { role: 'assistant', parts: [], reasoning: 'Need the weather tool.', toolCalls: [{ id: 'call_abc123', name: 'get_weather', arguments: '{"city":"Paris"}' }] },
        { role: 'tool', parts: [text('{"temp":18}')], toolCallId: 'call_abc123', toolName: 'get_weather' },
        { role: 'assistant', parts: [text('It is 18°C.')] },
      ],
    }
    await collect(getProviderAdapter('openai-chat').streamText!(req))
    const [call] = callsOf('relay_stream')
    expect(call).toMatchObject({ method: 'POST', path: '/chat/completions', channel: null })
    expect(call.body).toEqual(fixtureJson('openai-chat.stream.request.json'))
  })

  it('openai-chat on the official channel without tools or thinking', async () => {
    scriptStreams({ status: 200, data: [] })
    await collect(
      getProviderAdapter('openai-chat').streamText!(
        { model: 'deepseek-reasoner', messages: [{ role: 'system', parts: [text('简洁回答')] }, { role: 'user', parts: [text('2+2=?')] }] },
        { channel: 'deepseek' },
      ),
    )
    expect(callsOf('relay_stream')[0]).toMatchObject({ channel: 'deepseek', body: fixtureJson('deepseek-chat.stream.request.json') })
  })

  it('sends both thinking keys also when thinking is off', async () => {
    scriptStreams({ status: 200, data: [] })
    await collect(getProviderAdapter('openai-chat').streamText!({ model: 'm', thinking: false, messages: [{ role: 'user', parts: [text('x')] }] }))
    expect(callsOf('relay_stream')[0].body).toMatchObject({ thinking: { type: 'disabled' }, reasoning_effort: 'high' })
  })

  it('gemini with tools, signatures, a tool run and a second system message', async () => {
    scriptStreams({ status: 200, data: [] })
    const req: StreamRequest = {
      model: 'gemini-3.7-flash',
      tools: [weather],
      messages: [
        { role: 'system', parts: [text('You are a canvas agent.'), text('Be brief.')] },
        { role: 'user', parts: [text('Weather in Paris?')] },
        { role: 'system', parts: [text('dropped')] },
        {
          role: 'assistant',
          parts: [],
          toolCalls: [{ id: 'c1', name: 'get_weather', arguments: '{"city":"Paris"}' }],
          vendorMeta: { thoughtSignatures: ['sigA', 'sigB', ''] },
        },
        { role: 'tool', parts: [text('{"temp":18}')], toolCallId: 'c1', toolName: 'get_weather' },
        { role: 'tool', parts: [text('noon')], toolName: 'get_time' },
        {
          role: 'assistant',
          parts: [text('It is 18°C.')],
          toolCalls: [{ id: '', name: 'get_time', arguments: 'not json' }],
          vendorMeta: { thoughtSignature: 'sigC', thoughtSignatures: ['older'] },
        },
        { role: 'user', parts: [text('Thanks'), { type: 'image', b64: WEBP, mimeType: 'image/webp' }], vendorMeta: { thoughtSignature: 'sigU' } },
      ],
    }
    await collect(getProviderAdapter('gemini').streamText!(req))
    const [call] = callsOf('relay_stream')
    expect(call.path).toBe('/v1beta/models/gemini-3.7-flash:streamGenerateContent?alt=sse')
    expect(call.body).toEqual(fixtureJson('gemini.stream.request.json'))
  })

  it('gemini without tools keeps parts as they are and asks for low thinking when off', async () => {
    scriptStreams({ status: 200, data: [] })
    await collect(
      getProviderAdapter('gemini').streamText!({
        model: 'g',
        thinking: false,
        messages: [
          { role: 'user', parts: [text('hi')], vendorMeta: { thoughtSignature: 's' } },
          { role: 'assistant', parts: [text('hello')], vendorMeta: { thoughtSignature: 's' } },
          { role: 'tool', parts: [text('result')], toolName: 't' },
        ],
      }),
    )
    expect(callsOf('relay_stream')[0].body).toEqual({
      contents: [
        { role: 'user', parts: [{ text: 'hi' }] },
        { role: 'model', parts: [{ text: 'hello' }] },
        { role: 'user', parts: [{ text: 'result' }] },
      ],
      generationConfig: { thinkingConfig: { thinkingLevel: 'low' } },
    })
  })
})

describe('streamed replies', () => {
  it.each([
    [
      'OpenAI text with its closing usage chunk (LF)',
      'openai-chat',
      'openai-chat.stream.sse',
      [
        { type: 'text', delta: 'Hello' },
        { type: 'text', delta: ' world' },
        { type: 'finish', reason: 'stop' },
        { type: 'usage', prompt: 12, completion: 5, reasoning: 2 },
        { type: 'done' },
      ],
    ],
    [
      'OpenAI tool calls interleaved by index (LF)',
      'openai-chat',
      'openai-chat.tools.sse',
      [
        { type: 'toolCall', index: 0, id: 'call_DdmO9pD3xa9XTPNJ32zg2hcA', name: 'get_weather', argumentsDelta: '' },
        { type: 'toolCall', index: 1, id: 'call_second', name: 'get_time', argumentsDelta: '{"tz"' },
        { type: 'toolCall', index: 0, argumentsDelta: '{"city":' },
        { type: 'toolCall', index: 1, argumentsDelta: ':"CET"}' },
        { type: 'toolCall', index: 0, argumentsDelta: '"Paris"}' },
        { type: 'finish', reason: 'tool_calls' },
        { type: 'done' },
      ],
    ],
    [
      'DeepSeek reasoning then answer with usage in the last choice chunk (CRLF)',
      'openai-chat',
      'deepseek-chat.stream.sse',
      [
        { type: 'reasoning', delta: '先算一下' },
        { type: 'reasoning', delta: '：2+2=4。' },
        { type: 'text', delta: '答案是 4' },
        { type: 'usage', prompt: 10, completion: 15, reasoning: 9 },
        { type: 'finish', reason: 'stop' },
        { type: 'done' },
      ],
    ],
    [
      'Gemini thoughts and two function calls (CRLF)',
      'gemini',
      'gemini.stream.tools.sse',
      [
        { type: 'reasoning', delta: '**Checking the weather**\nI should call the tool.' },
        { type: 'usage', prompt: 30 },
        { type: 'toolCall', index: 0, name: 'get_weather', argumentsDelta: '{"city":"Paris"}', thoughtSignature: 'CiQBVKhc7oKSig==' },
        { type: 'toolCall', index: 1, name: 'get_time', argumentsDelta: '{"tz":"CET"}' },
        { type: 'vendorMeta', data: { thoughtSignatures: ['CiQBVKhc7oKSig=='] } },
        { type: 'usage', prompt: 30, completion: 20, reasoning: 20 },
        { type: 'finish', reason: 'tool_calls' },
        { type: 'done' },
      ],
    ],
    [
      'Gemini text cut by the token limit (LF)',
      'gemini',
      'gemini.stream.text.sse',
      [
        { type: 'text', delta: '春眠不觉晓，' },
        { type: 'usage', prompt: 8 },
        { type: 'text', delta: '处处闻啼鸟。' },
        { type: 'vendorMeta', data: { thoughtSignatures: ['Sig2'] } },
        { type: 'usage', prompt: 8, completion: 12 },
        { type: 'finish', reason: 'length' },
        { type: 'done' },
      ],
    ],
  ] as const)('%s', async (name, kind, file, deltas) => {
    const body = fixtureText(file)
    expect(body.includes('\r\n\r\n')).toBe(name.includes('CRLF'))
    scriptStreams({ status: 200, data: sseData(body) })
    expect(await collect(getProviderAdapter(kind).streamText!({ model: 'm', messages: [{ role: 'user', parts: [text('x')] }] }))).toEqual(deltas)
  })

  it('ignores malformed and truncated events', async () => {
    scriptStreams({ status: 200, data: ['{"choices":[{"delta":{"content":"a"}}]}', '{"choices":[{"delta":{"cont', 'not json', '[1,2]', '', '{"choices":[{"delta":{"content":"b"}}]}'] })
    expect(await collect(getProviderAdapter('openai-chat').streamText!({ model: 'm', messages: [] }))).toEqual([
      { type: 'text', delta: 'a' },
      { type: 'text', delta: 'b' },
      { type: 'done' },
    ])
  })
})

describe('parseChatCompletionChunk', () => {
  it.each([
    ['blank', '  ', []],
    ['the end marker', ' [DONE] ', [{ type: 'done' }]],
    ['reasoning with empty content', '{"choices":[{"delta":{"reasoning_content":"hm","content":""}}]}', [{ type: 'reasoning', delta: 'hm' }]],
    ['a tool call without index', '{"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":1}}]}}]}', [{ type: 'toolCall', index: 0, id: 'c', name: 'f' }]],
    ['an odd finish reason', '{"choices":[{"delta":{},"finish_reason":"content_filter"}]}', [{ type: 'finish', reason: 'other' }]],
    ['length', '{"choices":[{"delta":{},"finish_reason":"length"}]}', [{ type: 'finish', reason: 'length' }]],
    ['a whole message instead of a delta', '{"choices":[{"message":{"content":"all"}}]}', [{ type: 'text', delta: 'all' }]],
    ['usage with camel-case details', '{"choices":[],"usage":{"completionTokensDetails":{"reasoning_tokens":3}}}', [{ type: 'usage', reasoning: 3 }]],
    ['usage without numbers', '{"choices":[],"usage":{"total":"x"}}', []],
    ['a null usage', '{"choices":[{"delta":{"content":"x"}}],"usage":null}', [{ type: 'text', delta: 'x' }]],
  ] as const)('%s', (_n, data, deltas) => {
    expect(parseChatCompletionChunk(data)).toEqual(deltas)
  })
})

describe('parseGeminiChunk', () => {
  it.each([
    ['not an object', '[{"candidates":[]}]', []],
    ['a thought', '{"candidates":[{"content":{"parts":[{"text":"t","thought":true}]}}]}', [{ type: 'reasoning', delta: 't' }]],
    [
      'two calls with STOP',
      '{"candidates":[{"content":{"parts":[{"functionCall":{"name":"a","id":"x"}},{"functionCall":{"name":"b","arguments":{"k":1}}}]},"finishReason":"STOP"}]}',
      [
        { type: 'toolCall', index: 0, id: 'x', name: 'a', argumentsDelta: '{}' },
        { type: 'toolCall', index: 1, name: 'b', argumentsDelta: '{"k":1}' },
        { type: 'finish', reason: 'tool_calls' },
      ],
    ],
    ['a call without a name is text-less and skipped', '{"candidates":[{"content":{"parts":[{"functionCall":{"args":{}}}]}}]}', []],
    ['safety stop', '{"candidates":[{"content":{"parts":[]},"finishReason":"SAFETY"}]}', [{ type: 'finish', reason: 'other' }]],
    ['TOOL_CALLS', '{"candidates":[{"finishReason":"TOOL_CALLS"}]}', [{ type: 'finish', reason: 'tool_calls' }]],
  ] as const)('%s', (_n, data, deltas) => {
    expect(parseGeminiChunk(data)).toEqual(deltas)
  })
})

describe('one silent retry', () => {
  const run = (kind: 'openai-chat' | 'gemini', signal?: AbortSignal) =>
    collect(getProviderAdapter(kind).streamText!({ model: 'm', messages: [{ role: 'user', parts: [text('x')] }] }, { signal }))
  const chunk = '{"choices":[{"delta":{"content":"hi"}}]}'
  const gemChunk = '{"candidates":[{"content":{"parts":[{"text":"hi"}]}}]}'

  it.each([
    ['502 before text is run again', 'openai-chat', { status: 502, data: [], end: { error: 'bad gateway' } }, 2, true],
    ['429 before text is run again', 'gemini', { status: 429, data: [], end: { error: '{"error":{"message":"Resource exhausted"}}' } }, 2, true],
    ['a transport failure is run again', 'openai-chat', { reject: '连不上中转站' }, 2, true],
    ['a read failure after status 200 is not', 'openai-chat', { status: 200, data: ['{"choices":[],"usage":{"prompt_tokens":1}}'], end: { error: 'reset' } }, 1, false],
    ['400 is not', 'openai-chat', { status: 400, data: [], end: { error: '{"error":{"message":"bad request"}}' } }, 1, false],
    ['502 after text is not', 'openai-chat', { status: 502, data: [chunk], end: { error: 'late' } }, 1, false],
    ['a failure after a tool call is not', 'gemini', { status: 200, data: ['{"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}}]}}]}'], end: { error: 'cut' } }, 1, false],
  ] as const)('%s', async (_n, kind, first, calls, recovers) => {
    scriptStreams(first, { status: 200, data: [kind === 'gemini' ? gemChunk : chunk] })
    const p = run(kind)
    if (recovers) {
      const out = await p
      expect(out.filter((d) => d.type === 'text')).toEqual([{ type: 'text', delta: 'hi' }])
      expect(out.at(-1)).toEqual({ type: 'done' })
    } else {
      await expect(p).rejects.toMatchObject({ name: 'RelayHttpError' })
    }
    expect(callsOf('relay_stream')).toHaveLength(calls)
  })

  it('passes the second failure on unchanged', async () => {
    scriptStreams({ status: 503, data: [], end: { error: 'busy' } }, { status: 503, data: [], end: { error: '{"error":{"message":"still busy"}}' } })
    await expect(run('openai-chat')).rejects.toMatchObject({ status: 503, message: 'still busy' })
    expect(callsOf('relay_stream')).toHaveLength(2)
  })

  it('does not retry after an abort', async () => {
    handle('relay_stream', () => new Promise(() => {}))
    handle('relay_stream_cancel', () => null)
    const ac = new AbortController()
    const p = run('openai-chat', ac.signal)
    await vi.waitFor(() => expect(callsOf('relay_stream')).toHaveLength(1))
    ac.abort()
    await expect(p).rejects.toMatchObject({ name: 'AbortError' })
    expect(callsOf('relay_stream')).toHaveLength(1)
    expect(callsOf('relay_stream_cancel')).toHaveLength(1)
  })
})
