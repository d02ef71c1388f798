// A conversation as the page keeps it in memory, and the provider-neutral messages
// built from it for a model call.
import { makeId } from '@/files/media'
import { officialModelName } from '@/models/channels'
import type { ModelEntry, ProviderMessage, ProviderToolCall, VendorMeta } from '@/models/types'
import type { ChannelChoice } from '@/platform/appearance'
import { cutTitle } from '@/workbench/studio'
import { chatTexts, toolTexts } from './texts'

/** `interrupted`: asked or under way when the page was reloaded, which no run outlives. */
export type InvocationStatus = 'asking' | 'running' | 'done' | 'failed' | 'declined' | 'cancelled' | 'interrupted'

/** A tool message's call of a saved row or canvas, as the page shows it. */
export interface ToolRun {
  toolName: string
  /** What the user sees: "运行多维表行「…」"; empty for an unknown tool. */
  title: string
  input: string
  status: InvocationStatus
  /** Produced text, or the failure. */
  text: string
  /** Absolute paths of produced images. */
  images: string[]
  /** While asking: the title of the run's step that waits for the user; none for the question before the run. */
  step?: string
  /** What the run's robots sent, one receipt each. */
  sent?: string[]
  /** Declined: the step at which the user said no; none when the run was declined before it started. */
  declinedStep?: string
}

export interface ChatMessage {
  id: string
  role: 'user' | 'assistant' | 'tool'
  text: string
  reasoning?: string
  toolCalls?: ProviderToolCall[]
  vendorMeta?: VendorMeta
  /** The assistant message is still streaming. */
  streaming?: boolean
  stopped?: boolean
  error?: string
  toolCallId?: string
  run?: ToolRun
}

export interface Conversation {
  id: string
  title: string
  createdAt: number
  messages: ChatMessage[]
  /** Its file was there but did not read (kept aside); never stored. */
  broken?: boolean
}

export function newConversation(now = Date.now()): Conversation {
  return { id: makeId('chat'), title: '', createdAt: now, messages: [] }
}

export function newMessage(role: ChatMessage['role'], text = ''): ChatMessage {
  return { id: makeId('msg'), role, text }
}

export function conversationTitle(c: Pick<Conversation, 'title'>): string {
  return c.title || chatTexts.untitled
}

/** The history and list title of a question: its first 30 characters on one line. */
export function questionTitle(question: string): string {
  return cutTitle(question, chatTexts.untitled)
}

const sentLines = (run: ToolRun) => (run.sent ?? []).map(toolTexts.sentResult)

/** The text and images a run made, as the model is told of them. */
function madeLines(run: ToolRun): string[] {
  const lines = run.text.trim() ? [run.text.trim()] : []
  if (run.images.length > 0) lines.push(toolTexts.imagesMade(run.images.length))
  return lines
}

/** What a tool message tells the model. */
export function toolResultText(run: ToolRun): string {
  switch (run.status) {
    case 'declined':
      if (run.declinedStep === undefined) return toolTexts.declinedResult
      return [toolTexts.stepDeclinedResult(run.declinedStep), ...madeLines(run), ...sentLines(run)].join('\n')
    case 'cancelled':
      return toolTexts.cancelledResult
    case 'interrupted':
      return [toolTexts.interruptedResult, ...madeLines(run), ...sentLines(run)].join('\n')
    case 'failed':
      return [run.title ? toolTexts.failedResult(run.text) : run.text, ...sentLines(run)].join('\n')
    default:
      return [...madeLines(run), ...sentLines(run)].join('\n') || toolTexts.noOutput
  }
}

/**
 * The messages of a model call, oldest first after one system message. An answer that
 * failed before it said anything is left out; tool calls keep only those that got a
 * tool message, so a stopped round never leaves a call unanswered.
 */
export function buildProviderMessages(messages: readonly ChatMessage[], withTools: boolean): ProviderMessage[] {
  const system = withTools ? `${chatTexts.system}\n${chatTexts.systemTools}` : chatTexts.system
  const out: ProviderMessage[] = [{ role: 'system', parts: [{ type: 'text', text: system }] }]
  const answered = new Set(messages.filter((m) => m.role === 'tool' && m.toolCallId).map((m) => m.toolCallId))
  for (const m of messages) {
    if (m.role === 'user') {
      out.push({ role: 'user', parts: [{ type: 'text', text: m.text }] })
    } else if (m.role === 'assistant') {
      const calls = (m.toolCalls ?? []).filter((c) => answered.has(c.id))
      if (!m.text && calls.length === 0) continue
      const msg: ProviderMessage = { role: 'assistant', parts: m.text ? [{ type: 'text', text: m.text }] : [] }
      if (m.reasoning) msg.reasoning = m.reasoning
      if (calls.length > 0) msg.toolCalls = calls.map((c) => ({ ...c }))
      if (m.vendorMeta) msg.vendorMeta = { ...m.vendorMeta }
      out.push(msg)
    } else if (m.run && m.toolCallId) {
      out.push({
        role: 'tool',
        parts: [{ type: 'text', text: toolResultText(m.run) }],
        toolCallId: m.toolCallId,
        toolName: m.run.toolName,
      })
    }
  }
  return out
}

/** The models chat offers: the list's text models; on the official channel those with an official name. */
export function chatModelsFor(list: readonly ModelEntry[], channel: ChannelChoice): ModelEntry[] {
  return list.filter((m) => m.mode === 'text' && (channel !== 'deepseek' || officialModelName(m.id) !== undefined))
}

/** The wire name of a model on a channel. */
export function chatRequestModel(model: ModelEntry, channel: ChannelChoice): string {
  if (channel === 'deepseek') return officialModelName(model.id) ?? model.id
  return model.requestModel || model.id
}
