// The model and channel of prompt polishing ("文字辅助"), chosen from the user's list.
import { chatModels } from './catalog'
import { officialModelName, OFFICIAL_CHANNEL } from './channels'
import { assistTexts } from './texts'
import type { ModelEntry } from './types'
import type { ChannelChoice } from '@/platform/appearance'

/** A catalog, or the user's list, as far as these functions look at it. */
type ModelList = { readonly models: readonly ModelEntry[] }

export interface TextAssistSetting {
  modelId: string
  channel: ChannelChoice
}

/** An empty model id stands for the first of these that the user's list holds. */
export const TEXT_ASSIST_DEFAULT_IDS = ['deepseek-v4.1-flash', 'deepseek-v4-flash'] as const

export function defaultTextAssistModel(catalog: ModelList): ModelEntry | undefined {
  const chats = chatModels(catalog)
  for (const id of TEXT_ASSIST_DEFAULT_IDS) {
    const m = chats.find((c) => c.id === id)
    if (m) return m
  }
  return undefined
}

export function textAssistModel(
  catalog: ModelList,
  setting: Pick<TextAssistSetting, 'modelId'>,
): ModelEntry | undefined {
  const id = setting.modelId.trim()
  if (!id) return defaultTextAssistModel(catalog)
  return chatModels(catalog).find((m) => m.id === id)
}

export interface ResolvedTextAssist {
  model: ModelEntry
  requestModel: string
  channel?: typeof OFFICIAL_CHANNEL
}

/** The model, wire name and channel of a polishing call; throws when the setting cannot be served. */
export function resolveTextAssistModel(catalog: ModelList, setting: TextAssistSetting): ResolvedTextAssist {
  const model = textAssistModel(catalog, setting)
  if (!model) throw new Error(assistTexts.notInList(setting.modelId.trim() || assistTexts.defaultName))
  if (setting.channel === OFFICIAL_CHANNEL) {
    const official = officialModelName(model.id)
    if (!official) throw new Error(assistTexts.noOfficialName)
    return { model, requestModel: official, channel: OFFICIAL_CHANNEL }
  }
  return { model, requestModel: model.id }
}

/** The id the section shows for a setting: the chosen one, else the default present, else the first default. */
export function shownTextAssistId(catalog: ModelList, setting: Pick<TextAssistSetting, 'modelId'>): string {
  return setting.modelId.trim() || defaultTextAssistModel(catalog)?.id || TEXT_ASSIST_DEFAULT_IDS[0]
}

/** The setting as it may be stored: "官方" only for a model that has an official name. */
export function correctTextAssist(catalog: ModelList, setting: TextAssistSetting): TextAssistSetting {
  const modelId = setting.modelId.trim()
  if (setting.channel === OFFICIAL_CHANNEL && !officialModelName(shownTextAssistId(catalog, setting))) {
    return { modelId, channel: 'relay' }
  }
  return { modelId, channel: setting.channel }
}
