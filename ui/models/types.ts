// Shared shapes of the model layer: catalog entries, relay requests, adapter requests and results.

export const PROVIDER_KINDS = [
  'openai-chat',
  'openai-image',
  'gemini',
  'wan27',
  'qwen-image',
  'doubao',
  'kling',
  'async-job',
] as const
export type ProviderKind = (typeof PROVIDER_KINDS)[number]

export const SIZE_KINDS = [
  'gpt-pixel',
  'gpt-fixed',
  'qwen-size',
  'gemini-config',
  'kling-ratio',
  'wan-size',
  'doubao-size',
] as const
export type SizeKind = (typeof SIZE_KINDS)[number]

export const QUALITIES = ['auto', 'low', 'medium', 'high', 'xhigh', 'max'] as const
export type ImageQuality = (typeof QUALITIES)[number]

export const REFS_MODES = ['none', 'optional', 'required'] as const
export type RefsMode = (typeof REFS_MODES)[number]

export type ModelMode = 'text' | 'image'

export interface ModelEntry {
  id: string
  vendor: string
  mode: ModelMode
  providerKind: ProviderKind
  label: string
  alias?: string
  intro?: string
  vendorLabel?: string
  vendorAlias?: string
  vendorIntro?: string
  icon?: string
  vendorIcon?: string
  requestModel?: string
  apiPath?: string
  aspects?: string[]
  refAspects?: string[]
  resolutions?: string[]
  refs?: RefsMode
  maxRefs?: number
  sizeKind?: SizeKind
  defaultAspect?: string
  defaultResolution?: string
  qualities?: ImageQuality[]
  defaultQuality?: ImageQuality
  resolutionHint?: string
  chat?: true
  vision?: true
  thinking?: true
  contextWindow?: number
}

export interface StylePreset {
  id: string
  name: string
  suffix: string
  hint?: string
  prefix?: string
  exampleUrl?: string
}

export interface ModelCatalog {
  version: number
  updatedAt?: string
  models: ModelEntry[]
  styles: StylePreset[]
}

/** The official DeepSeek channel; absent means the relay station. */
export type RelayChannel = 'deepseek'

export interface RelayFormFile {
  field: string
  filename: string
  mimeType: string
  contentsBase64: string
}

export interface RelayForm {
  fields: Record<string, string>
  files: RelayFormFile[]
}

export interface RelayRequest {
  method?: string
  path: string
  body?: unknown
  form?: RelayForm
  channel?: RelayChannel | null
}

export interface RelayAnswer {
  status: number
  bodyText: string
}

export interface StreamRequestOptions {
  path: string
  body?: unknown
  channel?: RelayChannel | null
  signal?: AbortSignal
}

export type RelayStreamEvent =
  | { type: 'status'; status: number }
  | { type: 'data'; data: string }
  | { type: 'error'; message: string }
  | { type: 'done' }

export interface InlineImage {
  /** Base64 data, or a whole data URL. */
  b64: string
  mimeType?: string
}

export type ImageResult = { b64: string; mimeType: string } | { url: string; mimeType: string }

export interface ImageRequest {
  model: string
  prompt: string
  aspectRatio?: string
  imageResolution?: string
  imageQuality?: string
  requestModel?: string
  apiPath?: string
  referenceImages?: InlineImage[]
  size?: string
}

export interface TextRequest {
  model: string
  prompt: string
  system?: string
  images?: InlineImage[]
  temperature?: number
  maxTokens?: number
  thinking?: boolean
}

export type MessagePart = { type: 'text'; text: string } | { type: 'image'; b64: string; mimeType?: string }

export interface ProviderToolCall {
  id: string
  name: string
  arguments: string
  thoughtSignature?: string
}

export interface VendorMeta {
  thoughtSignature?: string
  thoughtSignatures?: string[]
}

export interface ProviderMessage {
  role: 'system' | 'user' | 'assistant' | 'tool'
  parts: MessagePart[]
  reasoning?: string
  toolCalls?: ProviderToolCall[]
  toolCallId?: string
  toolName?: string
  vendorMeta?: VendorMeta
}

export interface ToolSpec {
  name: string
  description: string
  parameters: Record<string, unknown>
}

export interface StreamRequest {
  model: string
  messages: ProviderMessage[]
  thinking?: boolean
  tools?: ToolSpec[]
}

export type FinishReason = 'stop' | 'length' | 'tool_calls' | 'other'

export type StreamDelta =
  | { type: 'text'; delta: string }
  | { type: 'reasoning'; delta: string }
  | {
      type: 'toolCall'
      index: number
      id?: string
      name?: string
      argumentsDelta?: string
      thoughtSignature?: string
    }
  | { type: 'usage'; prompt?: number; completion?: number; reasoning?: number }
  | { type: 'finish'; reason: FinishReason }
  | { type: 'vendorMeta'; data: { thoughtSignatures: string[] } }
  | { type: 'done' }

export interface TextOptions {
  channel?: RelayChannel | null
}

export interface StreamOptions {
  channel?: RelayChannel | null
  signal?: AbortSignal
}

export interface ImageOptions {
  signal?: AbortSignal
}

export interface ProviderAdapter {
  kind: ProviderKind
  generateImage?: (req: ImageRequest, opts?: ImageOptions) => Promise<ImageResult>
  generateText?: (req: TextRequest, opts?: TextOptions) => Promise<{ text: string }>
  streamText?: (req: StreamRequest, opts?: StreamOptions) => AsyncGenerator<StreamDelta, void, undefined>
  submitJob?: (req: unknown) => Promise<never>
  pollJob?: (job: unknown) => Promise<never>
}
