// Text generation and streamed chat for the OpenAI chat-completions and Gemini protocols.
import { isRetryableRelayError, relayJson, relayStream } from './relay'
import { imageDataUrl } from './image-reply'
import { stripDataUrlPrefix } from './sizing'
import type {
  FinishReason,
  ProviderMessage,
  StreamDelta,
  StreamOptions,
  StreamRequest,
  TextOptions,
  TextRequest,
} from './types'

type Json = Record<string, unknown>

function isObject(v: unknown): v is Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function parseObject(data: string): Json | undefined {
  try {
    const v: unknown = JSON.parse(data)
    return isObject(v) ? v : undefined
  } catch {
    return undefined
  }
}

function textOf(m: ProviderMessage): string {
  return m.parts
    .filter((p): p is { type: 'text'; text: string } => p.type === 'text')
    .map((p) => p.text)
    .join('\n')
}

function imagesOf(m: ProviderMessage) {
  return m.parts.filter((p): p is { type: 'image'; b64: string; mimeType?: string } => p.type === 'image')
}

function thinkingSwitch(thinking: boolean) {
  return { type: thinking ? 'enabled' : 'disabled' }
}

function num(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined
}

// ---------- openai-chat ----------

export function openAiChatBody(req: TextRequest): Json {
  const images = req.images ?? []
  let content: unknown = req.prompt
  if (images.length > 0) {
    const list: unknown[] = []
    if (req.prompt) list.push({ type: 'text', text: req.prompt })
    for (const img of images) list.push({ type: 'image_url', image_url: { url: imageDataUrl(img) } })
    content = list
  }
  const messages: unknown[] = []
  if (req.system) messages.push({ role: 'system', content: req.system })
  messages.push({ role: 'user', content })
  const body: Json = {
    model: req.model,
    messages,
    temperature: req.temperature ?? 0.7,
    max_tokens: req.maxTokens ?? 8192,
  }
  if (req.thinking !== undefined) body.thinking = thinkingSwitch(req.thinking)
  return body
}

export async function openAiGenerateText(req: TextRequest, opts: TextOptions = {}): Promise<{ text: string }> {
  const reply = await relayJson({ path: '/chat/completions', body: openAiChatBody(req), channel: opts.channel })
  const choices = isObject(reply) ? reply.choices : undefined
  const message = Array.isArray(choices) && isObject(choices[0]) ? choices[0].message : undefined
  const content = isObject(message) ? message.content : undefined
  const text = typeof content === 'string' ? content.trim() : ''
  if (!text) throw new Error('对话接口未返回文本')
  return { text }
}

export function openAiStreamBody(req: StreamRequest): Json {
  const hasTools = (req.tools?.length ?? 0) > 0
  const messages = req.messages.map((m) => {
    if (m.role === 'tool') return { role: 'tool', tool_call_id: m.toolCallId, content: textOf(m) }
    const text = textOf(m)
    const images = imagesOf(m)
    let content: unknown = text
    if (images.length > 0) {
      const list: unknown[] = text ? [{ type: 'text', text }] : []
      for (const img of images) list.push({ type: 'image_url', image_url: { url: imageDataUrl(img) } })
      content = list
    }
    const out: Json = { role: m.role, content }
    if (hasTools && m.role === 'assistant') {
      out.reasoning_content = m.reasoning ?? ''
      if (m.toolCalls && m.toolCalls.length > 0) {
        out.tool_calls = m.toolCalls.map((c) => ({
          id: c.id,
          type: 'function',
          function: { name: c.name, arguments: c.arguments },
        }))
      }
    }
    return out
  })
  const body: Json = {
    model: req.model,
    messages,
    stream: true,
    stream_options: { include_usage: true },
  }
  if (req.thinking !== undefined) {
    body.thinking = thinkingSwitch(req.thinking)
    body.reasoning_effort = 'high'
  }
  if (hasTools) {
    body.tools = req.tools!.map((t) => ({
      type: 'function',
      function: { name: t.name, description: t.description, parameters: t.parameters },
    }))
  }
  return body
}

function usageDelta(prompt: unknown, completion: unknown, reasoning: unknown): StreamDelta | undefined {
  const d = { prompt: num(prompt), completion: num(completion), reasoning: num(reasoning) }
  if (d.prompt === undefined && d.completion === undefined && d.reasoning === undefined) return undefined
  const out: StreamDelta = { type: 'usage' }
  if (d.prompt !== undefined) out.prompt = d.prompt
  if (d.completion !== undefined) out.completion = d.completion
  if (d.reasoning !== undefined) out.reasoning = d.reasoning
  return out
}

export function parseChatCompletionChunk(data: string): StreamDelta[] {
  const text = data.trim()
  if (!text) return []
  if (text === '[DONE]') return [{ type: 'done' }]
  const chunk = parseObject(text)
  if (!chunk) return []
  const out: StreamDelta[] = []
  const choice = Array.isArray(chunk.choices) && isObject(chunk.choices[0]) ? chunk.choices[0] : undefined
  const delta = choice ? (isObject(choice.delta) ? choice.delta : isObject(choice.message) ? choice.message : {}) : {}

  if (typeof delta.reasoning_content === 'string' && delta.reasoning_content) {
    out.push({ type: 'reasoning', delta: delta.reasoning_content })
  }
  if (typeof delta.content === 'string' && delta.content) out.push({ type: 'text', delta: delta.content })
  if (Array.isArray(delta.tool_calls)) {
    for (const raw of delta.tool_calls) {
      if (!isObject(raw)) continue
      const fn = isObject(raw.function) ? raw.function : {}
      const call: StreamDelta = { type: 'toolCall', index: num(raw.index) ?? 0 }
      if (typeof raw.id === 'string') call.id = raw.id
      if (typeof fn.name === 'string') call.name = fn.name
      if (typeof fn.arguments === 'string') call.argumentsDelta = fn.arguments
      out.push(call)
    }
  }
  // The closing usage chunk of a stream has an empty choices list and a top-level usage.
  const usage = isObject(chunk.usage) ? chunk.usage : choice && isObject(choice.usage) ? choice.usage : undefined
  if (usage) {
    const details = isObject(usage.completion_tokens_details)
      ? usage.completion_tokens_details
      : isObject(usage.completionTokensDetails)
        ? usage.completionTokensDetails
        : {}
    const u = usageDelta(usage.prompt_tokens, usage.completion_tokens, details.reasoning_tokens)
    if (u) out.push(u)
  }
  if (choice && typeof choice.finish_reason === 'string' && choice.finish_reason) {
    const r = choice.finish_reason
    const reason: FinishReason = r === 'tool_calls' || r === 'length' || r === 'stop' ? r : 'other'
    out.push({ type: 'finish', reason })
  }
  return out
}

// ---------- gemini ----------

function geminiPath(model: string, action: string): string {
  return `/v1beta/models/${encodeURIComponent(model)}:${action}`
}

export function geminiTextBody(req: TextRequest): Json {
  const parts: unknown[] = (req.images ?? []).map((img) => ({
    inlineData: { mimeType: img.mimeType || 'image/png', data: stripDataUrlPrefix(img.b64) },
  }))
  if (req.prompt) parts.push({ text: req.prompt })
  const body: Json = {}
  if (req.system) body.systemInstruction = { parts: [{ text: req.system }] }
  body.contents = [{ role: 'user', parts }]
  body.generationConfig = { thinkingConfig: { includeThoughts: false, thinkingLevel: 'low' } }
  return body
}

function candidateParts(reply: unknown): Json[] {
  const candidates = isObject(reply) ? reply.candidates : undefined
  const first = Array.isArray(candidates) && isObject(candidates[0]) ? candidates[0] : undefined
  const content = first && isObject(first.content) ? first.content : undefined
  const parts = content && Array.isArray(content.parts) ? content.parts : []
  return parts.filter(isObject)
}

export async function geminiGenerateText(req: TextRequest, opts: TextOptions = {}): Promise<{ text: string }> {
  const reply = await relayJson({
    path: geminiPath(req.model, 'generateContent'),
    body: geminiTextBody(req),
    channel: opts.channel,
  })
  const text = candidateParts(reply)
    .filter((p) => typeof p.text === 'string' && p.thought !== true)
    .map((p) => p.text as string)
    .join('')
    .trim()
  if (!text) throw new Error('Gemini 未返回文本')
  return { text }
}

function signatureOf(m: ProviderMessage): string | undefined {
  const meta = m.vendorMeta
  if (!meta) return undefined
  if (typeof meta.thoughtSignature === 'string' && meta.thoughtSignature) return meta.thoughtSignature
  const list = Array.isArray(meta.thoughtSignatures) ? meta.thoughtSignatures : []
  for (let i = list.length - 1; i >= 0; i--) {
    if (typeof list[i] === 'string' && list[i]) return list[i]
  }
  return undefined
}

function geminiUserParts(m: ProviderMessage): Json[] {
  return m.parts.map((p) =>
    p.type === 'text'
      ? { text: p.text }
      : { inline_data: { mime_type: p.mimeType || 'image/png', data: stripDataUrlPrefix(p.b64) } },
  )
}

function parseArgs(text: string): Json {
  try {
    const v: unknown = JSON.parse(text)
    return isObject(v) ? v : {}
  } catch {
    return {}
  }
}

export function geminiStreamBody(req: StreamRequest): Json {
  const hasTools = (req.tools?.length ?? 0) > 0
  const body: Json = {}
  const system = req.messages.find((m) => m.role === 'system')
  if (system) body.systemInstruction = { parts: [{ text: textOf(system) }] }

  const rest = req.messages.filter((m) => m.role !== 'system')
  const contents: Json[] = []
  for (let i = 0; i < rest.length; i++) {
    const m = rest[i]
    if (hasTools && m.role === 'tool') {
      const parts: Json[] = []
      for (; i < rest.length && rest[i].role === 'tool'; i++) {
        const t = rest[i]
        const fr: Json = { name: t.toolName ?? '', response: { result: textOf(t) } }
        if (t.toolCallId) fr.id = t.toolCallId
        parts.push({ functionResponse: fr })
      }
      i--
      contents.push({ role: 'user', parts })
      continue
    }
    const sig = signatureOf(m)
    if (m.role === 'assistant') {
      if (!hasTools) {
        contents.push({ role: 'model', parts: geminiUserParts(m) })
        continue
      }
      const parts: Json[] = []
      const text = textOf(m)
      if (text) parts.push(sig ? { text, thoughtSignature: sig } : { text })
      for (const img of imagesOf(m)) {
        parts.push({ inline_data: { mime_type: img.mimeType || 'image/png', data: stripDataUrlPrefix(img.b64) } })
      }
      ;(m.toolCalls ?? []).forEach((c, n) => {
        const call: Json = { name: c.name, args: parseArgs(c.arguments) }
        if (c.id) call.id = c.id
        const part: Json = { functionCall: call }
        if (n === 0) {
          if (c.thoughtSignature) part.thoughtSignature = c.thoughtSignature
          else if (!text && sig) part.thoughtSignature = sig
        }
        parts.push(part)
      })
      contents.push({ role: 'model', parts })
      continue
    }
    const parts = geminiUserParts(m)
    if (hasTools && sig) {
      for (let k = parts.length - 1; k >= 0; k--) {
        if ('text' in parts[k]) {
          parts[k] = { ...parts[k], thoughtSignature: sig }
          break
        }
      }
    }
    contents.push({ role: 'user', parts })
  }
  body.contents = contents
  body.generationConfig = {
    thinkingConfig: req.thinking === false ? { thinkingLevel: 'low' } : { includeThoughts: true, thinkingLevel: 'high' },
  }
  if (hasTools) {
    body.tools = [
      {
        functionDeclarations: req.tools!.map((t) => ({
          name: t.name,
          description: t.description,
          parameters: t.parameters,
        })),
      },
    ]
    body.toolConfig = { functionCallingConfig: { mode: 'AUTO' } }
  }
  return body
}

export function parseGeminiChunk(data: string): StreamDelta[] {
  const text = data.trim()
  if (!text) return []
  const chunk = parseObject(text)
  if (!chunk) return []
  const out: StreamDelta[] = []
  const signatures: string[] = []
  let calls = 0
  for (const part of candidateParts(chunk)) {
    if (typeof part.thoughtSignature === 'string' && part.thoughtSignature) signatures.push(part.thoughtSignature)
    const fc = part.functionCall
    if (isObject(fc) && typeof fc.name === 'string') {
      const args = fc.args ?? fc.arguments ?? {}
      const call: StreamDelta = { type: 'toolCall', index: calls, name: fc.name, argumentsDelta: JSON.stringify(args) }
      if (typeof fc.id === 'string') call.id = fc.id
      if (typeof part.thoughtSignature === 'string' && part.thoughtSignature) call.thoughtSignature = part.thoughtSignature
      out.push(call)
      calls++
    } else if (typeof part.text === 'string' && part.text) {
      out.push({ type: part.thought === true ? 'reasoning' : 'text', delta: part.text })
    }
  }
  if (signatures.length > 0) out.push({ type: 'vendorMeta', data: { thoughtSignatures: signatures } })
  const meta = isObject(chunk.usageMetadata) ? chunk.usageMetadata : undefined
  if (meta) {
    const u = usageDelta(meta.promptTokenCount, meta.candidatesTokenCount, meta.thoughtsTokenCount)
    if (u) out.push(u)
  }
  const candidates = Array.isArray(chunk.candidates) ? chunk.candidates : []
  const reason = isObject(candidates[0]) ? candidates[0].finishReason : undefined
  if (typeof reason === 'string' && reason) {
    let r: FinishReason = 'other'
    if (calls > 0 || reason === 'TOOL_CALLS') r = 'tool_calls'
    else if (reason === 'MAX_TOKENS') r = 'length'
    else if (reason === 'STOP') r = 'stop'
    out.push({ type: 'finish', reason: r })
  }
  return out
}

// ---------- streaming with one silent retry ----------

async function* runStream(
  path: string,
  body: Json,
  parse: (data: string) => StreamDelta[],
  opts: StreamOptions,
): AsyncGenerator<StreamDelta, void, undefined> {
  for await (const data of relayStream({ path, body, channel: opts.channel, signal: opts.signal })) {
    for (const d of parse(data)) if (d.type !== 'done') yield d
  }
  yield { type: 'done' }
}

/** Runs a stream, and once more when it fails before any content with a retryable status. */
export async function* withSilentRetry(
  start: () => AsyncGenerator<StreamDelta, void, undefined>,
  signal?: AbortSignal,
): AsyncGenerator<StreamDelta, void, undefined> {
  let content = false
  try {
    for await (const d of start()) {
      if (d.type === 'text' || d.type === 'reasoning' || d.type === 'toolCall') content = true
      yield d
    }
    return
  } catch (e) {
    if (content || !isRetryableRelayError(e) || signal?.aborted) throw e
  }
  yield* start()
}

export function openAiStreamText(req: StreamRequest, opts: StreamOptions = {}) {
  const body = openAiStreamBody(req)
  return withSilentRetry(() => runStream('/chat/completions', body, parseChatCompletionChunk, opts), opts.signal)
}

export function geminiStreamText(req: StreamRequest, opts: StreamOptions = {}) {
  const body = geminiStreamBody(req)
  const path = `${geminiPath(req.model, 'streamGenerateContent')}?alt=sse`
  return withSilentRetry(() => runStream(path, body, parseGeminiChunk, opts), opts.signal)
}
