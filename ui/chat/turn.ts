// One turn of a conversation: stream the answer, and while the model calls tools, run
// each call (after the user agreed, in "confirm" mode), hand its outcome back as a tool
// message and stream again.
import { makeId } from '@/files/media'
import { errorText } from '@/platform/error-text'
import type { ProviderMessage, ProviderToolCall, StreamDelta, ToolSpec } from '@/models/types'
import type { AppearanceSettings } from '@/platform/appearance'
import { buildProviderMessages, newMessage, type ChatMessage, type ToolRun } from './conversation'
import { chatTexts, toolTexts } from './texts'

export type ToolsMode = AppearanceSettings['chatTools']

export interface ToolOutcome {
  text: string
  /** Absolute paths of the images made. */
  images: string[]
  /** What the run's robots sent. */
  sent?: string[]
  /** Set when the run failed; what it made before stays. */
  error?: string
}

/** A saved row or canvas offered to the model, with its one text argument `input`. */
export interface ChatTool {
  /** The function name the model calls: letters, digits, "_" and "-". */
  name: string
  title: string
  description: string
  /** `confirm` asks the user at a step that waits for a person, with the step's title. */
  run: (input: string, signal: AbortSignal, confirm: (step: string) => Promise<boolean>) => Promise<ToolOutcome>
}

export type StreamFn = (
  messages: ProviderMessage[],
  tools: ToolSpec[],
  signal: AbortSignal,
) => AsyncIterable<StreamDelta>

export interface TurnOptions {
  /** The conversation's messages; the turn appends its answers and tool messages. */
  messages: ChatMessage[]
  stream: StreamFn
  tools: readonly ChatTool[]
  mode: ToolsMode
  /** Asks the user whether to run; answers true to run. */
  confirm: (run: ToolRun) => Promise<boolean>
  signal: AbortSignal
  maxRounds?: number
}

export interface TurnResult {
  /** The final answer's text, when the turn ended normally. */
  answer?: string
  stopped: boolean
  error?: string
}

export const MAX_TOOL_ROUNDS = 8

export function toolSpec(tool: ChatTool): ToolSpec {
  return {
    name: tool.name,
    description: tool.description,
    parameters: {
      type: 'object',
      properties: { input: { type: 'string', description: toolTexts.inputDescription } },
      required: ['input'],
    },
  }
}

/** A function name the vendors accept, from a record id. */
export function toolName(prefix: string, id: string): string {
  return `${prefix}_${id.replace(/[^A-Za-z0-9_-]/g, '_')}`.slice(0, 64)
}

/** The `input` argument of a call, or undefined when the arguments are not {input: text}. */
export function parseToolInput(args: string): string | undefined {
  let v: unknown
  try {
    v = JSON.parse(args.trim() || '{}')
  } catch {
    return undefined
  }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return undefined
  const input = (v as Record<string, unknown>).input
  return typeof input === 'string' ? input : undefined
}

/** A tool call as its pieces come in. */
type HeldCall = { id?: string; name: string; arguments: string; thoughtSignature?: string }

/** Reads one streamed answer into `m`; throws what the stream throws. */
async function readAnswer(deltas: AsyncIterable<StreamDelta>, m: ChatMessage): Promise<void> {
  const calls: HeldCall[] = []
  // The text that comes in one task is added to the answer at once: the window hands the
  // page a frame's pieces in one call, and each change of the answer renders its message
  // and walks its conversation for the store again.
  let held = ''
  let landing: ReturnType<typeof setTimeout> | undefined
  const land = () => {
    clearTimeout(landing)
    landing = undefined
    if (held) m.text += held
    held = ''
  }
  try {
    await readDeltas(deltas, m, calls, (text) => {
      held += text
      landing ??= setTimeout(land, 0)
    })
  } finally {
    land()
  }
  const made: ProviderToolCall[] = calls
    .filter((c) => c && c.name)
    .map((c) => {
      const call: ProviderToolCall = { id: c.id || makeId('call'), name: c.name, arguments: c.arguments || '{}' }
      if (c.thoughtSignature) call.thoughtSignature = c.thoughtSignature
      return call
    })
  if (made.length > 0) m.toolCalls = made
}

/** Reads the stream's deltas, handing its text to `text`. */
async function readDeltas(deltas: AsyncIterable<StreamDelta>, m: ChatMessage, calls: HeldCall[], text: (delta: string) => void): Promise<void> {
  for await (const d of deltas) {
    switch (d.type) {
      case 'text':
        text(d.delta)
        break
      case 'reasoning':
        m.reasoning = (m.reasoning ?? '') + d.delta
        break
      case 'toolCall': {
        const c = (calls[d.index] ??= { name: '', arguments: '' })
        if (d.id) c.id = d.id
        if (d.name) c.name = d.name
        if (d.argumentsDelta) c.arguments += d.argumentsDelta
        if (d.thoughtSignature) c.thoughtSignature = d.thoughtSignature
        break
      }
      case 'vendorMeta': {
        const list = [...(m.vendorMeta?.thoughtSignatures ?? []), ...d.data.thoughtSignatures]
        m.vendorMeta = { thoughtSignatures: list }
        break
      }
      default:
        break
    }
  }
}

function untilAbort(signal: AbortSignal): Promise<false> {
  return new Promise((res) => {
    if (signal.aborted) res(false)
    else signal.addEventListener('abort', () => res(false), { once: true })
  })
}

async function runCall(call: ProviderToolCall, r: ToolRun, opts: TurnOptions, tools: readonly ChatTool[]): Promise<void> {
  const tool = tools.find((t) => t.name === call.name)
  if (!tool) {
    r.status = 'failed'
    r.text = toolTexts.unknownTool(call.name)
    return
  }
  const input = parseToolInput(call.arguments)
  if (input === undefined) {
    r.status = 'failed'
    r.text = toolTexts.badArguments
    return
  }
  r.input = input
  if (opts.mode === 'confirm' && !opts.signal.aborted) {
    r.status = 'asking'
    const yes = await Promise.race([opts.confirm(r), untilAbort(opts.signal)])
    if (!yes) {
      r.status = opts.signal.aborted ? 'cancelled' : 'declined'
      return
    }
  }
  if (opts.signal.aborted) {
    r.status = 'cancelled'
    return
  }
  r.status = 'running'
  // A run's steps that wait for a person are asked in the chat, one at a time, whatever
  // the mode: "直接运行" spares the question before the run, never these.
  let asked: Promise<unknown> = Promise.resolve()
  let declinedStep: string | undefined
  const confirmStep = (step: string): Promise<boolean> => {
    const next = asked.then(async () => {
      if (opts.signal.aborted) return false
      r.status = 'asking'
      r.step = step
      const yes = await Promise.race([opts.confirm(r), untilAbort(opts.signal)])
      delete r.step
      r.status = 'running'
      if (!yes && !opts.signal.aborted) declinedStep ??= step
      return yes
    })
    asked = next
    return next
  }
  try {
    const out = await tool.run(input, opts.signal, confirmStep)
    r.images = [...out.images]
    if (out.sent && out.sent.length > 0) r.sent = [...out.sent]
    if (opts.signal.aborted) r.status = 'cancelled'
    else if (declinedStep !== undefined) {
      // The user's no at a step ends the run there: not a failure of the run.
      r.status = 'declined'
      r.declinedStep = declinedStep
      r.text = out.text
    } else if (out.error !== undefined) {
      r.status = 'failed'
      r.text = [out.text, out.error].filter((t) => t !== '').join('\n')
    } else {
      r.status = 'done'
      r.text = out.text
    }
  } catch (e) {
    r.status = opts.signal.aborted ? 'cancelled' : 'failed'
    r.text = errorText(e)
  }
}

/** Appends `m` and answers the list's own (for a reactive list, the observed) element. */
function append<T extends ChatMessage>(list: ChatMessage[], m: T): T {
  list.push(m)
  return list[list.length - 1] as T
}

export async function runTurn(opts: TurnOptions): Promise<TurnResult> {
  const tools = opts.mode === 'off' ? [] : opts.tools
  const specs = tools.map(toolSpec)
  const rounds = opts.maxRounds ?? MAX_TOOL_ROUNDS
  for (let round = 0; round < rounds; round++) {
    const request = buildProviderMessages(opts.messages, specs.length > 0)
    const m = append<ChatMessage>(opts.messages, { ...newMessage('assistant'), streaming: true })
    try {
      await readAnswer(opts.stream(request, specs, opts.signal), m)
    } catch (e) {
      if (opts.signal.aborted) {
        m.stopped = true
        return { stopped: true }
      }
      m.error = errorText(e)
      return { stopped: false, error: m.error }
    } finally {
      m.streaming = false
    }
    if (opts.signal.aborted) {
      m.stopped = true
      return { stopped: true }
    }
    const calls = m.toolCalls ?? []
    if (calls.length === 0) return { answer: m.text, stopped: false }
    for (const call of calls) {
      const t = append(opts.messages, { ...newMessage('tool'), toolCallId: call.id })
      t.run = { toolName: call.name, title: '', input: '', status: 'running', text: '', images: [] }
      const r = t.run
      r.title = tools.find((x) => x.name === call.name)?.title ?? ''
      await runCall(call, r, opts, tools)
    }
    if (opts.signal.aborted) return { stopped: true }
  }
  const last = append(opts.messages, newMessage('assistant'))
  last.error = chatTexts.tooManyRounds
  return { stopped: false, error: chatTexts.tooManyRounds }
}
