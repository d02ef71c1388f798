// The registry of protocol adapters, keyed by a model's providerKind.
import { doubaoImage, geminiImage, klingImage, openAiImage, qwenImage, wanImage } from './image-adapters'
import { geminiGenerateText, geminiStreamText, openAiGenerateText, openAiStreamText } from './text-adapters'
import type { ProviderAdapter, ProviderKind } from './types'

export const ASYNC_JOB_PENDING = '异步任务适配尚未接入，后续按中转站视频/任务接口补齐'

export const providerAdapters: Record<ProviderKind, ProviderAdapter> = {
  'openai-chat': { kind: 'openai-chat', generateText: openAiGenerateText, streamText: openAiStreamText },
  'openai-image': { kind: 'openai-image', generateImage: openAiImage },
  gemini: {
    kind: 'gemini',
    generateText: geminiGenerateText,
    generateImage: geminiImage,
    streamText: geminiStreamText,
  },
  wan27: { kind: 'wan27', generateImage: wanImage },
  'qwen-image': { kind: 'qwen-image', generateImage: qwenImage },
  doubao: { kind: 'doubao', generateImage: doubaoImage },
  kling: { kind: 'kling', generateImage: klingImage },
  'async-job': {
    kind: 'async-job',
    submitJob: async () => {
      throw new Error(ASYNC_JOB_PENDING)
    },
    pollJob: async () => {
      throw new Error(ASYNC_JOB_PENDING)
    },
  },
}

export function getProviderAdapter(kind: string): ProviderAdapter {
  if (!Object.prototype.hasOwnProperty.call(providerAdapters, kind)) throw new Error(`未知协议适配: ${kind}`)
  return providerAdapters[kind as ProviderKind]
}
