import { beforeEach, describe, expect, it, vi } from 'vitest'
import { BROKEN, callsOf, handle, memoryStore, resetBridge } from './testing/fake-bridge'
import { builtInCatalog, invalidateCatalog, onCatalogChanged } from './catalog'
import {
  MODEL_PREFS_FILE,
  contextFromParts,
  contextWindowParts,
  loadCatalogWithPrefs,
  mergeImageParams,
  parseContextWindow,
  parseModelPrefs,
  readModelPrefs,
  resetModelPrefs,
  userModelProblem,
  validateUserModel,
  writeModelPrefs,
  type UserModelForm,
} from './model-prefs'
import type { ModelEntry } from './types'

vi.mock('@/platform/bridge', () => import('./testing/fake-bridge'))

beforeEach(() => {
  resetBridge()
  resetModelPrefs()
  invalidateCatalog()
})

const chat = (id: string, vendor = 'custom'): ModelEntry => ({ id, vendor, mode: 'text', providerKind: 'openai-chat', label: id })
const many = (n: number) => Array.from({ length: n }, (_, i) => chat(`m-${i}`))
const ids = (list: readonly { id: string }[]) => list.map((m) => m.id)

describe('parseModelPrefs', () => {
  it.each([
    ['not an object', 'gpt-5', []],
    ['a bare array', [chat('a')], []],
    ['null', null, []],
    ['version 2', { version: 2, models: [chat('a'), chat('b', 'gpt')] }, ['a', 'b']],
    ['a models list without a version', { models: [chat('a')] }, ['a']],
    ['version 2 without a list', { version: 2, models: 'x' }, []],
    ['invalid records and repeated ids dropped', { version: 2, models: [chat('a'), { id: 'x' }, chat('a', 'gpt'), chat('b')] }, ['a', 'b']],
    ['the older form keeps only custom records', { custom: [chat('a'), chat('g', 'gpt'), chat('c')] }, ['a', 'c']],
    ['the older form without a list', { other: 1 }, []],
  ] as const)('%s', (_n, value, want) => {
    expect(ids(parseModelPrefs(value))).toEqual(want)
  })

  it('stops after 200 models', () => {
    const got = parseModelPrefs({ version: 2, models: many(201) })
    expect(got).toHaveLength(200)
    expect(got[199].id).toBe('m-199')
  })
})

describe('reading and writing the list', () => {
  it('reads once, shares a running read, and holds the result', async () => {
    memoryStore({ [MODEL_PREFS_FILE]: { version: 2, models: [chat('a')] } })
    const [x, y] = await Promise.all([readModelPrefs(), readModelPrefs()])
    expect(ids(x)).toEqual(['a'])
    expect(ids(y)).toEqual(['a'])
    await readModelPrefs()
    expect(callsOf('read_data_json')).toHaveLength(1)
  })

  it('holds an empty list when the read fails', async () => {
    handle('read_data_json', () => {
      throw 'JSON 无法解析: expected value'
    })
    expect(await readModelPrefs()).toEqual([])
    expect(await readModelPrefs()).toEqual([])
    expect(callsOf('read_data_json')).toHaveLength(1)
  })

  it('normalises, writes version 2, holds and announces the list', async () => {
    const files = memoryStore()
    const heard = vi.fn()
    const stop = onCatalogChanged(heard)
    const stored = await writeModelPrefs([chat('a'), chat('a'), { id: 'bad' }, { ...chat('b'), chat: 'yes' }])
    stop()
    expect(ids(stored)).toEqual(['a', 'b'])
    expect(files.get(MODEL_PREFS_FILE)).toEqual({ version: 2, models: [chat('a'), chat('b')] })
    expect(heard).toHaveBeenCalledTimes(1)
    expect(ids(await readModelPrefs())).toEqual(['a', 'b'])
    expect(callsOf('backup_data_file')).toEqual([])
  })

  it('keeps the held list when the write fails', async () => {
    const files = memoryStore({ [MODEL_PREFS_FILE]: { version: 2, models: [chat('a')] } })
    await readModelPrefs()
    handle('write_data_json', () => {
      throw '写入失败: disk full'
    })
    const heard = vi.fn()
    const stop = onCatalogChanged(heard)
    await expect(writeModelPrefs([chat('a'), chat('b')])).rejects.toBe('写入失败: disk full')
    stop()
    expect(heard).not.toHaveBeenCalled()
    expect(ids(await readModelPrefs())).toEqual(['a'])
    expect(ids((files.get(MODEL_PREFS_FILE) as { models: ModelEntry[] }).models)).toEqual(['a'])
  })

  // A file that was not read whole is copied aside before the first write over it.
  it.each([
    ['the older form', { custom: [chat('a')] }, true],
    ['a broken file', BROKEN, true],
    ['an array', [chat('a')], true],
    ['300 entries', { version: 2, models: many(300) }, true],
    ['an invalid record', { version: 2, models: [chat('a'), { id: 'x' }] }, true],
    ['a whole version-2 list', { version: 2, models: [chat('a')] }, false],
    ['no file', undefined, false],
  ] as const)('%s: backup before the first write %s', async (_n, stored, backup) => {
    const files = memoryStore(stored === undefined ? {} : { [MODEL_PREFS_FILE]: stored })
    handle('backup_data_file', () => 'models.prefs.broken-1.json')
    await writeModelPrefs([chat('z')])
    await writeModelPrefs([chat('z'), chat('y')])
    expect(callsOf('backup_data_file')).toEqual(backup ? [{ fileName: MODEL_PREFS_FILE }] : [])
    expect(files.get(MODEL_PREFS_FILE)).toEqual({ version: 2, models: [chat('z'), chat('y')] })
  })

  it('a failed backup fails the write and leaves the file as it was', async () => {
    const older = { custom: [chat('a')] }
    const files = memoryStore({ [MODEL_PREFS_FILE]: older })
    handle('backup_data_file', () => {
      throw '备份失败: permission denied'
    })
    await expect(writeModelPrefs([chat('z')])).rejects.toBe('备份失败: permission denied')
    expect(files.get(MODEL_PREFS_FILE)).toEqual(older)
    expect(callsOf('write_data_json')).toEqual([])
    expect(ids(await readModelPrefs())).toEqual(['a'])
  })

  it('a file gone before its backup is simply written', async () => {
    const files = memoryStore({ [MODEL_PREFS_FILE]: BROKEN })
    handle('backup_data_file', () => {
      throw '要备份的文件不存在'
    })
    await writeModelPrefs([chat('z')])
    expect(files.get(MODEL_PREFS_FILE)).toEqual({ version: 2, models: [chat('z')] })
  })
})

describe('mergeImageParams', () => {
  const catalog = builtInCatalog()
  const gptImage = catalog.models.find((m) => m.id === 'gpt-image-2')!

  it('gives a user image model the catalog parameters by id, dropping what the catalog lacks', () => {
    const mine: ModelEntry = {
      id: 'gpt-image-2',
      vendor: 'gpt',
      mode: 'image',
      providerKind: 'openai-image',
      label: 'mine',
      aspects: ['9:9'],
      qualities: ['max'],
      resolutionHint: 'stale',
      refAspects: ['1:1'],
    }
    const [merged] = mergeImageParams(catalog, [mine]).models
    expect(merged.aspects).toEqual(gptImage.aspects)
    expect(merged.aspects).not.toBe(gptImage.aspects)
    expect(merged.qualities).toEqual(['auto', 'low', 'medium', 'high'])
    expect(merged).not.toHaveProperty('resolutionHint')
    expect(merged.label).toBe('mine')
    expect(merged.refAspects).toEqual(['1:1'])
  })

  it('matches by wire name when the ids differ; text models and unknown images pass unchanged', () => {
    const byWire: ModelEntry = { id: 'my-kling', vendor: 'kling', mode: 'image', providerKind: 'kling', label: 'k', requestModel: 'kling-v3-omni' }
    const unknown: ModelEntry = { id: 'flux-x', vendor: 'relay', mode: 'image', providerKind: 'openai-image', label: 'f', maxRefs: 3 }
    const text = { ...chat('gpt-image-2'), aspects: ['1:1'] }
    const out = mergeImageParams(catalog, [byWire, unknown, text])
    expect(out.models[0]).toMatchObject({ maxRefs: 10, defaultResolution: '1K', sizeKind: 'kling-ratio' })
    expect(out.models[1]).toEqual(unknown)
    expect(out.models[2]).toEqual(text)
    expect(out.styles).toEqual(catalog.styles)
  })

  it('loadCatalogWithPrefs puts the merged list in place of the catalog models', async () => {
    memoryStore({
      [MODEL_PREFS_FILE]: { version: 2, models: [{ id: 'gpt-image-2', vendor: 'gpt', mode: 'image', providerKind: 'openai-image', aspects: ['1:1'] }] },
    })
    const { catalog, source } = await loadCatalogWithPrefs()
    expect(source).toBe('bundled')
    expect(ids(catalog.models)).toEqual(['gpt-image-2'])
    expect(catalog.models[0].aspects).toEqual(gptImage.aspects)
  })
})

describe('own models', () => {
  const form = (over: Partial<UserModelForm> = {}): UserModelForm => ({
    id: ' my-chat ',
    intro: '',
    usage: 'chat',
    contextWindow: undefined,
    vision: true,
    thinking: false,
    allowRefs: true,
    ...over,
  })

  it.each([
    ['a chat model', form(), { id: 'my-chat', vendor: 'custom', vendorLabel: '自定义', mode: 'text', providerKind: 'openai-chat', label: 'my-chat', chat: true, vision: true, contextWindow: 128_000 }],
    ['vision off, thinking on, 1M', form({ vision: false, thinking: true, contextWindow: 1_000_000 }), { chat: true, thinking: true, contextWindow: 1_000_000, vision: undefined }],
    ['an image model', form({ usage: 'image', thinking: true }), { mode: 'image', providerKind: 'openai-image', sizeKind: 'gpt-pixel', refs: 'optional', maxRefs: 16, contextWindow: 128_000, chat: undefined, vision: undefined, thinking: undefined }],
    ['an image model without references', form({ usage: 'image', allowRefs: false }), { refs: 'none', maxRefs: 0 }],
    ['an intro cut to 200 characters', form({ intro: `  ${'介'.repeat(250)} ` }), { intro: '介'.repeat(200) }],
  ] as const)('%s', (_n, input, want) => {
    const r = validateUserModel(input)
    expect(r.ok).toBe(true)
    if (!r.ok) return
    for (const [k, v] of Object.entries(want)) {
      if (v === undefined) expect(r.model).not.toHaveProperty(k)
      else expect(r.model).toHaveProperty(k, v)
    }
  })

  it.each([
    ['', '请填写调用名称'],
    ['   ', '请填写调用名称'],
    ['gpt 4o', '调用名称只能用字母、数字和 . _ : / -'],
    ['gpt#4', '调用名称只能用字母、数字和 . _ : / -'],
    ['模型', '调用名称只能用字母、数字和 . _ : / -'],
    ['a'.repeat(81), '调用名称只能用字母、数字和 . _ : / -'],
  ])('refuses the name %j', (id, error) => {
    expect(validateUserModel(form({ id }))).toEqual({ ok: false, error })
  })

  it('accepts 80 characters of every allowed kind', () => {
    const id = `org/Model_1.2:x-${'a'.repeat(64)}`
    expect(id).toHaveLength(80)
    expect(validateUserModel(form({ id }))).toMatchObject({ ok: true, model: { id } })
  })

  it.each([
    ['my-chat', many(3), undefined],
    ['m-1', many(3), '已经加过这个调用名称'],
    [' m-1 ', many(3), '已经加过这个调用名称'],
    ['new', many(200), '型号最多 200 个'],
    ['m-5', many(200), '已经加过这个调用名称'],
  ])('userModelProblem(%j, %i models)', (id, list, want) => {
    expect(userModelProblem(id, list)).toBe(want)
  })
})

describe('context sizes', () => {
  it.each([
    [undefined, undefined],
    ['', undefined],
    [128_000.9, 128_000],
    [0, undefined],
    [-5, undefined],
    [Number.NaN, undefined],
    [5_000_000, 5_000_000],
    [5_000_001, undefined],
    ['128k', 128_000],
    [' 128 K ', 128_000],
    ['1.5 m', 1_500_000],
    ['1.5M', 1_500_000],
    ['6m', undefined],
    ['0', undefined],
    ['0.0004k', undefined],
    ['abc', undefined],
    ['12kb', undefined],
    ['32000', 32_000],
  ] as const)('parseContextWindow(%j) = %j', (value, want) => {
    expect(parseContextWindow(value)).toBe(want)
  })

  it.each([
    [1_000_000, { amount: 1, unit: 'M' }],
    [2_000_000, { amount: 2, unit: 'M' }],
    [128_000, { amount: 128, unit: 'K' }],
    [1_048_576, { amount: 1049, unit: 'K' }],
    [1_500_000, { amount: 1500, unit: 'K' }],
    [300, { amount: 1, unit: 'K' }],
  ] as const)('contextWindowParts(%i)', (tokens, want) => {
    expect(contextWindowParts(tokens)).toEqual(want)
  })

  it.each([
    ['1.5', 'M', 1_500_000],
    ['6', 'M', undefined],
    ['128', 'K', 128_000],
    ['0', 'K', undefined],
    ['', 'K', undefined],
    ['1e3', 'K', undefined],
    ['12k', 'K', undefined],
  ] as const)('the form amount %j with %s', (amount, unit, want) => {
    expect(contextFromParts(amount, unit)).toBe(want)
  })
})
