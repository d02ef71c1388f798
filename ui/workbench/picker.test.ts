import { describe, expect, it } from 'vitest'
import type { ModelEntry } from '@/models/types'
import { imageModelGroups, modelPickerLabel, relativeTimeText } from './picker'

const img = (id: string, extra: Partial<ModelEntry> = {}): ModelEntry => ({
  id,
  vendor: 'v',
  mode: 'image',
  providerKind: 'openai-image',
  label: id,
  ...extra,
})

describe('relativeTimeText', () => {
  // Wednesday 2026-12-16 15:30 local time.
  const now = new Date(2026, 11, 16, 15, 30, 0).getTime()
  const at = (...a: [number, number, number, number, number, number?]) => new Date(...(a as [number, number, number, number, number, number])).getTime()
  it.each([
    ['no time', 0, ''],
    ['59 s ago', now - 59_000, '刚刚'],
    ['a moment ahead', now + 5_000, '刚刚'],
    ['exactly 1 min', now - 60_000, '1 分钟前'],
    ['59 min 59 s', now - 3_599_000, '59 分钟前'],
    ['exactly 1 h', now - 3_600_000, '1 小时前'],
    ['just after midnight today', at(2026, 11, 16, 0, 0, 1), '15 小时前'],
    ['just before midnight yesterday', at(2026, 11, 15, 23, 59, 59), '昨天'],
    ['yesterday at its start', at(2026, 11, 15, 0, 0, 0), '昨天'],
    ['the day before yesterday', at(2026, 11, 14, 23, 59, 59), '2026-12-14'],
    ['last year', at(2025, 0, 5, 9, 0, 0), '2025-01-05'],
  ])('%s', (_n, time, want) => {
    expect(relativeTimeText(time, now)).toBe(want)
  })
})

describe('modelPickerLabel', () => {
  const a = img('gpt-image-2', { alias: 'GPT 生图' })
  const b = img('relay/gpt-image-2', { alias: 'GPT 生图' })
  const c = img('gpt-image-2-mini', { alias: 'GPT 生图' })
  it.each([
    ['no model', null, [a], '选择模型'],
    ['a unique alias', a, [a, img('x')], 'GPT 生图'],
    ['the label without alias', img('m1', { label: 'Model One' }), [], 'Model One'],
    ['the id without alias or label', img('m2', { label: '' }), [], 'm2'],
    ['a shared alias adds the distinguishing end', c, [a, c], 'GPT 生图 · mini'],
    ['an id that is the end of another id', a, [a, b], 'GPT 生图 · gpt-image-2'],
    ['the other one of that pair', b, [a, b], 'GPT 生图 · relay/gpt-image-2'],
  ])('%s', (_n, model, listed, want) => {
    expect(modelPickerLabel(model, listed)).toBe(want)
  })
})

describe('imageModelGroups', () => {
  const catalog = {
    models: [
      img('none', { refs: 'none', vendor: 'a', vendorLabel: 'A' }),
      { ...img('chat'), mode: 'text' as const, vendor: 'a' },
      img('req', { refs: 'required', vendor: 'b', vendorLabel: 'B' }),
      img('opt', { refs: 'optional', vendor: 'a', vendorLabel: 'A' }),
      { ...img('chat-only'), mode: 'text' as const, vendor: 'c' },
    ],
  }
  it.each([
    ['text', { a: { none: '', opt: '' }, b: { req: '需要参考图' } }],
    ['reference', { a: { none: '不支持参考图', opt: '' }, b: { req: '' } }],
  ] as const)('gives each image model its reason for %s mode, and only vendors with image models', (mode, want) => {
    const groups = imageModelGroups(catalog, mode)
    const seen = Object.fromEntries(groups.map((g) => [g.vendor, Object.fromEntries(g.models.map((m) => [m.model.id, m.reason]))]))
    expect(seen).toEqual(want)
    expect(groups.map((g) => g.label)).toEqual(['A', 'B'])
  })
})
