// What the image model picker shows: the user's image models by vendor, why a model
// cannot serve the wanted mode, and the trigger's label; and the size selects beside it.
import { groupModelsByVendor, modelDisplayName } from '@/models/catalog'
import { qualityLabel, type ImageCaps } from '@/models/sizing'
import type { ModelCatalog, ModelEntry } from '@/models/types'
import { pickerTexts, relativeText } from './texts'

export type DraftMode = 'text' | 'reference'

export interface PickerModel {
  model: ModelEntry
  /** Why the model cannot be picked for the wanted mode; "" when it can. */
  reason: string
}

export interface PickerGroup {
  vendor: string
  label: string
  icon?: string
  models: PickerModel[]
}

function reasonFor(model: ModelEntry, mode: DraftMode): string {
  const refs = model.refs ?? 'optional'
  if (mode === 'reference' && refs === 'none') return pickerTexts.noRefs
  if (mode === 'text' && refs === 'required') return pickerTexts.needsRefs
  return ''
}

/** The vendors that have image models, each with its image models and the reason each cannot serve `mode`. */
export function imageModelGroups(catalog: Pick<ModelCatalog, 'models'>, mode: DraftMode): PickerGroup[] {
  const images = catalog.models.filter((m) => m.mode === 'image')
  return groupModelsByVendor({ models: images }).map((g) => ({
    vendor: g.id,
    label: g.label,
    ...(g.icon ? { icon: g.icon } : {}),
    models: images.filter((m) => m.vendor === g.id).map((m) => ({ model: m, reason: reasonFor(m, mode) })),
  }))
}

const SEPARATOR = /([/\-._:])/

/** The shortest end of `id`, cut at a separator, that none of `others` ends with. */
function distinguishingEnd(id: string, others: readonly string[]): string {
  const tokens = id.split(SEPARATOR).filter((t) => t !== '')
  for (let k = 1; k <= tokens.length; k++) {
    const tail = tokens.slice(tokens.length - k).join('')
    if (SEPARATOR.test(tail[0]) && k < tokens.length) continue
    if (!others.some((o) => o.endsWith(tail))) return tail
  }
  return id
}

/** "选择模型" without a model; else its name, with the distinguishing end of its id when listed models share the name. */
export function modelPickerLabel(
  model: Pick<ModelEntry, 'id' | 'alias' | 'label'> | null | undefined,
  listed: readonly Pick<ModelEntry, 'id' | 'alias' | 'label'>[],
): string {
  if (!model) return pickerTexts.choose
  const name = modelDisplayName(model, model.id)
  const others = listed.filter((m) => m.id !== model.id && modelDisplayName(m, m.id) === name).map((m) => m.id)
  if (others.length === 0) return name
  return `${name} · ${distinguishingEnd(model.id, others)}`
}

const pad = (n: number) => String(n).padStart(2, '0')

function dayStart(ms: number): number {
  const d = new Date(ms)
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime()
}

/** "" for no time, "刚刚", "{n} 分钟前", "{n} 小时前" (same day), "昨天", else year-month-day. */
export function relativeTimeText(time: number | null | undefined, now = Date.now()): string {
  if (!time || !Number.isFinite(time)) return ''
  const diff = now - time
  if (diff < 60_000) return relativeText('now')
  if (diff < 3_600_000) return relativeText('minutes', Math.floor(diff / 60_000))
  const today = dayStart(now)
  if (time >= today) return relativeText('hours', Math.floor(diff / 3_600_000))
  const yesterday = dayStart(today - 1)
  if (time >= yesterday) return relativeText('yesterday')
  const d = new Date(time)
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
}

/** The options of the aspect, resolution and quality selects for a model's capabilities. */
export function sizeOptions(caps: Pick<ImageCaps, 'aspects' | 'resolutions' | 'qualities'>) {
  const plain = (v: string) => ({ value: v, label: v })
  return {
    aspects: caps.aspects.map(plain),
    resolutions: caps.resolutions.map(plain),
    qualities: caps.qualities.map((q) => ({ value: q, label: qualityLabel(q) })),
  }
}
