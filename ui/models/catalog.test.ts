import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { BROKEN, callsOf, handle, memoryStore, resetBridge } from './testing/fake-bridge'
import {
  CACHE_FILE,
  builtInCatalog,
  channelAllows,
  chatModels,
  findDefaultModel,
  findModel,
  groupModelsByVendor,
  invalidateCatalog,
  loadCatalog,
  modelDisplayName,
  modelFullName,
  normalizeCatalog,
  normalizeModelEntry,
  onCatalogChanged,
  refreshServerCatalog,
  resolveCatalog,
  startCatalogRefresh,
  stopCatalogRefresh,
  vendorModels,
} from './catalog'
import { builtinVendorIcon, normalizeIcon, resolveIcon } from './icons'
import { providerImageDefaults } from './sizing'
import type { ModelEntry } from './types'

vi.mock('@/platform/bridge', () => import('./testing/fake-bridge'))

const base = { id: 'm1', vendor: 'acme', mode: 'image', providerKind: 'openai-image' }

describe('normalizeModelEntry', () => {
  const cases: [string, unknown, Partial<ModelEntry> | undefined][] = [
    ['minimal record gets label = id', base, { ...base, label: 'm1' } as Partial<ModelEntry>],
    ['model stands in for an absent id', { ...base, id: undefined, model: ' m2 ' }, { id: 'm2', label: 'm2' }],
    ['trims required texts', { ...base, id: ' a ', vendor: ' v ' }, { id: 'a', vendor: 'v' }],
    ['blank id is missing', { ...base, id: '  ' }, undefined],
    ['missing vendor drops', { ...base, vendor: undefined }, undefined],
    ['mode video drops', { ...base, mode: 'video' }, undefined],
    ['unknown protocol drops', { ...base, providerKind: 'sora' }, undefined],
    ['not an object', 'gpt-5', undefined],
    ['label trimmed', { ...base, label: ' Nice ' }, { label: 'Nice' }],
    ['alias from modelAlias, intro from description', { ...base, modelAlias: 'A', description: 'D' }, { alias: 'A', intro: 'D' }],
    ['vendorIntro from vendorDescription', { ...base, vendorDescription: 'VD' }, { vendorIntro: 'VD' }],
    ['empty optional texts are absent', { ...base, alias: ' ', intro: '' }, { alias: undefined, intro: undefined }],
    ['lists keep trimmed non-empty texts', { ...base, aspects: [' 1:1 ', '', 3, '16:9'] }, { aspects: ['1:1', '16:9'] }],
    ['an empty list counts as absent', { ...base, resolutions: [' '] }, { resolutions: undefined }],
    ['numeric text maxRefs', { ...base, maxRefs: '4' }, { maxRefs: 4 }],
    ['negative maxRefs dropped', { ...base, maxRefs: -1 }, { maxRefs: undefined }],
    ['zero maxRefs kept', { ...base, maxRefs: 0 }, { maxRefs: 0 }],
    ['qualities filtered', { ...base, qualities: ['auto', 'ultra'] }, { qualities: ['auto'] }],
    ['bad defaultQuality dropped', { ...base, defaultQuality: 'ultra' }, { defaultQuality: undefined }],
    ['refs outside the set dropped', { ...base, refs: 'many' }, { refs: undefined }],
    ['sizeKind kept when known', { ...base, sizeKind: 'doubao-size' }, { sizeKind: 'doubao-size' }],
    ['sizeKind unknown dropped', { ...base, sizeKind: 'huge' }, { sizeKind: undefined }],
    ['only true flags survive', { ...base, chat: 'yes', vision: true, thinking: 1 }, { chat: undefined, vision: true, thinking: undefined }],
    ['contextWindow loses its fraction', { ...base, contextWindow: '128000.9' }, { contextWindow: 128000 }],
    ['contextWindow 0 dropped', { ...base, contextWindow: 0 }, { contextWindow: undefined }],
    ['icon Wan becomes the qwen mark', { ...base, icon: 'Wan' }, { icon: 'qwen' }],
    ['data URL icon dropped', { ...base, icon: 'data:image/png;base64,AAA' }, { icon: undefined }],
    ['http icon dropped, https kept', { ...base, icon: 'http://x/a.png', vendorIcon: 'https://x/b.png' }, { icon: undefined, vendorIcon: 'https://x/b.png' }],
  ]
  it.each(cases)('%s', (_name, input, expected) => {
    const got = normalizeModelEntry(input)
    if (expected === undefined) {
      expect(got).toBeUndefined()
      return
    }
    expect(got).toBeDefined()
    for (const [k, v] of Object.entries(expected)) {
      if (v === undefined) expect(got).not.toHaveProperty(k)
      else expect(got).toHaveProperty(k, v)
    }
  })
})

describe('normalizeCatalog', () => {
  it('reads a bare list as version 1 without date or styles', () => {
    expect(normalizeCatalog([base, { foo: 1 }])).toEqual({ version: 1, models: [{ ...base, label: 'm1' }], styles: [] })
  })

  it('keeps version and date, and treats version 0 as 1', () => {
    expect(normalizeCatalog({ version: 3, updatedAt: '2026-01-02', models: [base] })).toMatchObject({
      version: 3,
      updatedAt: '2026-01-02',
    })
    expect(normalizeCatalog({ version: 0, models: [base] }).version).toBe(1)
  })

  it.each([
    ['no valid model', { models: [{ ...base, providerKind: undefined }] }],
    ['empty list', []],
    ['object without models', { version: 1 }],
    ['a number', 42],
    ['null', null],
    ['models not a list', { models: { a: base } }],
  ])('throws the empty-catalog text for %s', (_n, input) => {
    expect(() => normalizeCatalog(input)).toThrow('模型清单为空或格式不正确')
  })

  it('reads styles: required fields, optional texts, no data URLs, later ids replace in place', () => {
    const cat = normalizeCatalog({
      models: [base],
      styles: [
        { id: 'a', name: 'A', suffix: 's', hint: ' ', prefix: 'p', exampleUrl: 'https://x/a.png' },
        { id: 'b', name: 'B' },
        { id: 'c', name: 'C', suffix: 's', example: 'data:image/png;base64,AA' },
        { id: 'a', name: 'A2', suffix: 's2', example: 'https://x/e.png' },
      ],
    })
    expect(cat.styles).toEqual([
      { id: 'a', name: 'A2', suffix: 's2', exampleUrl: 'https://x/e.png' },
      { id: 'c', name: 'C', suffix: 's' },
    ])
  })
})

describe('built-in catalog', () => {
  const cat = builtInCatalog()

  it('has the models and styles in order', () => {
    expect(cat.version).toBe(1)
    expect(cat.updatedAt).toBe('2026-10-19')
    expect(cat.models.map((m) => m.id)).toEqual([
      'gpt-5.5', 'gpt-5.6-terra', 'gpt-4o-mini', 'gpt-image-2', 'gemini-3.7-flash', 'deepseek-v4.1-flash',
      'deepseek-v4-pro', 'deepseek-v4-flash-vision-exp', 'gemini-3-pro-image-preview',
      'gemini-3.1-flash-image-preview', 'wan2.7-image-pro', 'qwen-image-3.0', 'doubao-seedream-5-0-260128',
      'kling-omni-image',
    ])
    expect(cat.styles.map((s) => s.id)).toEqual([
      'noir-photo', 'color-film', 'oil-paint', 'modern-cinema', 'ancient-cinema', 'vintage-film', 'watercolor',
      'magazine-illust', 'pixar-3d', 'ink-wash', 'gongbi-folk', 'ghibli',
    ])
    for (const s of cat.styles) expect(s.name && s.suffix && s.prefix && s.hint).toBeTruthy()
  })

  it('states size kind and defaults of every image model as the protocol defaults', () => {
    for (const m of cat.models.filter((x) => x.mode === 'image')) {
      const d = providerImageDefaults[m.providerKind]
      expect([m.id, m.sizeKind, m.defaultAspect, m.defaultResolution]).toEqual([m.id, d.sizeKind, '1:1', d.defaultResolution])
    }
  })

  it.each([
    ['gpt-image-2', { refs: 'optional', maxRefs: 16, refAspects: ['1:1', '3:2', '2:3'], qualities: ['auto', 'low', 'medium', 'high'], defaultQuality: 'auto' }],
    ['gemini-3.7-flash', { vendorLabel: '谷歌', vendorAlias: 'Google', chat: true, vision: true, thinking: true, contextWindow: 1048576 }],
    ['deepseek-v4-pro', { chat: true, thinking: true, contextWindow: 128000 }],
    ['gemini-3.1-flash-image-preview', { resolutions: ['512', '1K', '2K', '4K'], maxRefs: 4 }],
    ['wan2.7-image-pro', { vendor: 'wan', vendorLabel: '万相', vendorIcon: 'qwen', maxRefs: 9, intro: '通义万相专业生图。4K 仅纯文生图。' }],
    ['qwen-image-3.0', { vendorLabel: '通义', resolutions: ['1K', '2K'], maxRefs: 3 }],
    ['doubao-seedream-5-0-260128', { vendorLabel: '豆包', resolutions: ['2K', '3K', '4K'], maxRefs: 14 }],
    ['kling-omni-image', { requestModel: 'kling-v3-omni', apiPath: '/kling/v1/images/omni-image', maxRefs: 10, defaultResolution: '1K' }],
  ])('%s carries its telling fields', (id, fields) => {
    expect(cat.models.find((m) => m.id === id)).toMatchObject(fields)
  })

  it('has no vision on deepseek-v4-pro and 14 aspects on gemini 3.1 flash image', () => {
    expect(cat.models.find((m) => m.id === 'deepseek-v4-pro')).not.toHaveProperty('vision')
    expect(cat.models.find((m) => m.id === 'gemini-3.1-flash-image-preview')?.aspects).toHaveLength(14)
  })

  // Written out by hand rather than imported, so a wrong shared list shows.
  const WIDE = ['1:1', '2:3', '3:4', '3:5', '9:16', '9:21', '3:2', '4:3', '5:3', '16:9', '21:9']
  const GEMINI = ['1:1', '2:3', '3:4', '9:16', '3:2', '4:3', '16:9', '21:9', '4:5', '5:4']
  const KLING = ['16:9', '9:16', '1:1', '4:3', '3:4', '3:2', '2:3', '21:9']
  const DOUBAO = ['1:1', '4:3', '3:4', '16:9', '9:16', '3:2', '2:3', '21:9']
  const gpt = { vendor: 'gpt', vendorLabel: 'GPT', vendorAlias: 'OpenAI' }
  const google = { vendor: 'google', vendorLabel: '谷歌', vendorAlias: 'Google' }
  const deepseek = { vendor: 'deepseek', vendorLabel: 'DeepSeek' }
  const text = (kind: string, flags: Partial<ModelEntry>) => ({ mode: 'text', providerKind: kind, chat: true, ...flags })
  const image = (kind: string, sizeKind: string, aspects: string[], resolutions: string[], maxRefs: number, defaultResolution: string) => ({
    mode: 'image',
    providerKind: kind,
    sizeKind,
    aspects,
    resolutions,
    refs: 'optional',
    maxRefs,
    defaultAspect: '1:1',
    defaultResolution,
  })
  const IMAGE_ONLY = ['aspects', 'resolutions', 'refs', 'maxRefs', 'sizeKind', 'defaultAspect', 'defaultResolution', 'qualities', 'defaultQuality']
  const rows: [string, Record<string, unknown>, string[]][] = [
    ['gpt-5.5', { alias: 'GPT 5.5', ...gpt, ...text('openai-chat', { vision: true }) }, ['thinking', 'contextWindow', ...IMAGE_ONLY]],
    ['gpt-5.6-terra', { ...gpt, ...text('openai-chat', { vision: true }) }, ['thinking', 'contextWindow', ...IMAGE_ONLY]],
    ['gpt-4o-mini', { alias: 'GPT 4o mini', ...gpt, ...text('openai-chat', { vision: true, contextWindow: 128_000 }) }, ['thinking', ...IMAGE_ONLY]],
    [
      'gpt-image-2',
      { alias: 'GPT Image', ...gpt, ...image('openai-image', 'gpt-pixel', WIDE, ['1K', '2K', '4K'], 16, '2K'), refAspects: ['1:1', '3:2', '2:3'], qualities: ['auto', 'low', 'medium', 'high'], defaultQuality: 'auto' },
      ['chat', 'vision', 'thinking', 'contextWindow'],
    ],
    ['gemini-3.7-flash', { alias: 'Gemini Flash', ...google, ...text('gemini', { vision: true, thinking: true, contextWindow: 1_048_576 }) }, IMAGE_ONLY],
    ['deepseek-v4.1-flash', { alias: 'DeepSeek V4.1 Flash', ...deepseek, ...text('openai-chat', { vision: true, thinking: true, contextWindow: 128_000 }) }, IMAGE_ONLY],
    ['deepseek-v4-pro', { alias: 'DeepSeek V4 Pro', ...deepseek, ...text('openai-chat', { thinking: true, contextWindow: 128_000 }) }, ['vision', ...IMAGE_ONLY]],
    ['deepseek-v4-flash-vision-exp', { ...deepseek, ...text('openai-chat', { vision: true, thinking: true, contextWindow: 128_000 }) }, IMAGE_ONLY],
    ['gemini-3-pro-image-preview', { ...google, ...image('gemini', 'gemini-config', GEMINI, ['1K', '2K', '4K'], 4, '2K') }, ['chat', 'qualities']],
    [
      'gemini-3.1-flash-image-preview',
      { alias: 'Gemini 3.1 Flash', ...google, ...image('gemini', 'gemini-config', [...GEMINI, '1:4', '4:1', '1:8', '8:1'], ['512', '1K', '2K', '4K'], 4, '2K') },
      ['chat', 'qualities'],
    ],
    [
      'wan2.7-image-pro',
      { alias: '万相 2.7', vendor: 'wan', vendorLabel: '万相', vendorIcon: 'qwen', intro: '通义万相专业生图。4K 仅纯文生图。', ...image('wan27', 'wan-size', WIDE, ['1K', '2K', '4K'], 9, '2K') },
      ['chat', 'qualities'],
    ],
    ['qwen-image-3.0', { alias: '千问生图', vendor: 'qwen', vendorLabel: '通义', ...image('qwen-image', 'qwen-size', WIDE, ['1K', '2K'], 3, '2K') }, ['chat', 'qualities']],
    [
      'doubao-seedream-5-0-260128',
      { alias: 'Seedream 5.0', vendor: 'doubao', vendorLabel: '豆包', ...image('doubao', 'doubao-size', DOUBAO, ['2K', '3K', '4K'], 14, '2K') },
      ['chat', 'qualities'],
    ],
    [
      'kling-omni-image',
      {
        alias: 'Omni Image',
        vendor: 'kling',
        vendorLabel: '可灵',
        requestModel: 'kling-v3-omni',
        apiPath: '/kling/v1/images/omni-image',
        ...image('kling', 'kling-ratio', KLING, ['1K', '2K', '4K'], 10, '1K'),
      },
      ['chat', 'qualities'],
    ],
  ]

  it.each(rows)('%s carries every field of its row', (id, fields, absent) => {
    const m = cat.models.find((x) => x.id === id)
    expect(m).toMatchObject({ id, label: id, ...fields })
    for (const k of absent) expect(m).not.toHaveProperty(k)
  })

  it('gives GPT 5.6 Terra the same make-up as GPT 5.5', () => {
    const pick = (m?: ModelEntry) => m && { ...m, id: '', label: '', alias: '', intro: '' }
    expect(pick(cat.models.find((m) => m.id === 'gpt-5.6-terra'))).toEqual(pick(cat.models.find((m) => m.id === 'gpt-5.5')))
  })

  it('answers a copy that callers cannot spoil', () => {
    builtInCatalog().models.length = 0
    expect(builtInCatalog().models).toHaveLength(14)
  })
})

const PATHS = { dataDir: '/d', modelsPath: '/d/models.json', cachePath: '/d/models.cache.json' }
const localCat = { version: 2, models: [{ ...base, id: 'local-model' }] }
const cacheCat = { version: 3, models: [{ ...base, id: 'cache-model' }], styles: [{ id: 's', name: 'S', suffix: 'x' }], syncedAt: 5 }

function setup(remote: boolean, files: Record<string, unknown>) {
  resetBridge()
  handle('get_catalog_paths', () => PATHS)
  handle('catalog_has_remote', () => remote)
  return memoryStore(files)
}

describe('resolveCatalog', () => {
  type FileState = 'valid' | 'broken' | 'absent'
  const states: FileState[] = ['valid', 'broken', 'absent']
  const matrix: [boolean, FileState, FileState, 'local' | 'cache' | 'bundled'][] = []
  for (const remote of [true, false]) {
    for (const local of states) {
      for (const cache of states) {
        const source = !remote && local === 'valid' ? 'local' : cache === 'valid' ? 'cache' : 'bundled'
        matrix.push([remote, local, cache, source])
      }
    }
  }
  const content = (s: FileState, v: unknown) => (s === 'valid' ? v : s === 'broken' ? BROKEN : undefined)

  it.each(matrix)('remote=%s models.json=%s cache=%s -> %s', async (remote, local, cache, source) => {
    const files: Record<string, unknown> = {}
    if (local !== 'absent') files['models.json'] = content(local, localCat)
    if (cache !== 'absent') files[CACHE_FILE] = content(cache, cacheCat)
    setup(remote, files)
    const r = await resolveCatalog()
    expect(r.source).toBe(source)
    const firstId = { local: 'local-model', cache: 'cache-model', bundled: 'gpt-5.5' }[source]
    expect(r.catalog.models[0].id).toBe(firstId)
    expect([r.dataDir, r.modelsPath, r.cachePath]).toEqual([PATHS.dataDir, PATHS.modelsPath, PATHS.cachePath])
    const reads = callsOf('read_data_json').map((a) => a.fileName)
    expect(reads.includes('models.json')).toBe(!remote)
  })

  it('treats a file that is not a catalog as missing', async () => {
    setup(false, { 'models.json': { models: [{ vendor: 'x' }] }, [CACHE_FILE]: 'hello' })
    expect((await resolveCatalog()).source).toBe('bundled')
  })

  it('gives a catalog without styles the built-in styles, and keeps its own otherwise', async () => {
    setup(false, { 'models.json': localCat, [CACHE_FILE]: cacheCat })
    expect((await resolveCatalog()).catalog.styles).toHaveLength(12)
    setup(true, { [CACHE_FILE]: cacheCat })
    expect((await resolveCatalog()).catalog.styles.map((s) => s.id)).toEqual(['s'])
  })

  it('answers the built-in catalog with empty paths when the paths are unavailable', async () => {
    resetBridge()
    handle('get_catalog_paths', () => {
      throw '无法确定应用数据目录'
    })
    handle('catalog_has_remote', () => false)
    memoryStore({ 'models.json': localCat })
    expect(await resolveCatalog()).toMatchObject({ source: 'bundled', dataDir: '', modelsPath: '', cachePath: '' })
  })

  it('counts a failing remote-mode question as local mode', async () => {
    setup(false, { 'models.json': localCat })
    handle('catalog_has_remote', () => {
      throw 'boom'
    })
    expect((await resolveCatalog()).source).toBe('local')
  })
})

describe('loadCatalog', () => {
  beforeEach(() => invalidateCatalog())

  it('shares one resolution between concurrent calls and holds it', async () => {
    setup(true, { [CACHE_FILE]: cacheCat })
    const [a, b] = await Promise.all([loadCatalog(), loadCatalog()])
    expect(a).toBe(b)
    expect(await loadCatalog()).toBe(a)
    expect(callsOf('get_catalog_paths')).toHaveLength(1)
  })

  it('resolves again after an invalidation, also one made during a running load', async () => {
    const files = setup(true, { [CACHE_FILE]: cacheCat })
    const running = loadCatalog()
    invalidateCatalog()
    files.delete(CACHE_FILE)
    const fresh = await loadCatalog()
    await running
    expect(fresh.source).toBe('bundled')
    expect(await loadCatalog()).toBe(fresh)
  })
})

describe('refreshServerCatalog', () => {
  const served = { version: 7, models: [{ ...base, id: 'served' }] }
  let changed = 0
  let off: () => void = () => {}
  beforeEach(() => {
    changed = 0
    off = onCatalogChanged(() => changed++)
    invalidateCatalog()
  })
  afterEach(() => off())

  it('writes the cache once for concurrent calls, then announces the change', async () => {
    const files = setup(true, {})
    let release: (v: unknown) => void = () => {}
    handle('fetch_server_catalog', () => new Promise((r) => (release = r)))
    const p1 = refreshServerCatalog()
    const p2 = refreshServerCatalog()
    await vi.waitFor(() => expect(callsOf('fetch_server_catalog')).toHaveLength(1))
    release(served)
    const [r1, r2] = await Promise.all([p1, p2])
    expect(r1).toBe(r2)
    expect(r1).toMatchObject({ ok: true, localMode: false })
    expect(typeof r1.syncedAt).toBe('number')
    expect(callsOf('write_data_json')).toHaveLength(1)
    expect(files.get(CACHE_FILE)).toMatchObject({ version: 7, models: [{ id: 'served' }], syncedAt: r1.syncedAt })
    expect(changed).toBe(1)
    expect((await loadCatalog()).catalog.models[0].id).toBe('served')
  })

  it.each([
    ['the fetch fails', () => { throw '拉取模型清单失败 (503)' }, '拉取模型清单失败 (503)', true],
    ['no model has a protocol', () => ({ models: [{ id: 'x', vendor: 'v', mode: 'text' }] }), '模型清单为空或格式不正确', true],
    ['the reply is an HTML page turned text', () => '<html>busy</html>', '模型清单为空或格式不正确', true],
    ['the cache cannot be written', () => served, '写入临时文件失败: disk full', false],
  ])('leaves the old cache when %s', async (_n, fetch, error, writable) => {
    const files = setup(true, { [CACHE_FILE]: cacheCat })
    handle('fetch_server_catalog', fetch)
    if (!writable) {
      handle('write_data_json', () => {
        throw '写入临时文件失败: disk full'
      })
    }
    const held = await loadCatalog()
    const r = await refreshServerCatalog()
    expect(r).toMatchObject({ ok: false, localMode: false, error })
    expect(files.get(CACHE_FILE)).toEqual(cacheCat)
    expect(changed).toBe(0)
    expect(await loadCatalog()).toBe(held)
  })

  it('reports local mode without fetching, and keeps the last success time', async () => {
    setup(true, {})
    handle('fetch_server_catalog', () => served)
    const ok = await refreshServerCatalog()
    setup(false, {})
    handle('fetch_server_catalog', () => served)
    const r = await refreshServerCatalog()
    expect(r).toEqual({ ok: false, localMode: true, syncedAt: ok.syncedAt, error: '本地模式没有远程清单' })
    expect(callsOf('fetch_server_catalog')).toHaveLength(0)
  })

  it('marks the local-mode text from the command as local mode', async () => {
    setup(true, {})
    handle('fetch_server_catalog', () => {
      throw '本地模式没有远程清单'
    })
    expect(await refreshServerCatalog()).toMatchObject({ ok: false, localMode: true })
  })
})

describe('startCatalogRefresh', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => {
    stopCatalogRefresh()
    vi.useRealTimers()
  })

  it('refreshes at once and every 6 hours with one timer, and stops', async () => {
    setup(true, {})
    handle('fetch_server_catalog', () => ({ models: [base] }))
    startCatalogRefresh()
    startCatalogRefresh()
    await vi.advanceTimersByTimeAsync(0)
    expect(callsOf('fetch_server_catalog')).toHaveLength(1)
    expect(vi.getTimerCount()).toBe(1)
    await vi.advanceTimersByTimeAsync(21_600_000 - 1)
    expect(callsOf('fetch_server_catalog')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(callsOf('fetch_server_catalog')).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(21_600_000)
    expect(callsOf('fetch_server_catalog')).toHaveLength(3)
    stopCatalogRefresh()
    await vi.advanceTimersByTimeAsync(21_600_000 * 3)
    expect(callsOf('fetch_server_catalog')).toHaveLength(3)
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('lookups and names', () => {
  const models = [
    { id: 'a', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', label: 'A', vendorLabel: 'GPT', chat: true },
    { id: 'b', vendor: 'x', mode: 'image', providerKind: 'openai-image', label: 'b', vendorAlias: 'XA' },
    { id: 'c', vendor: 'gpt', mode: 'image', providerKind: 'openai-image', label: 'C', vendorIntro: 'later intro' },
    { id: 'd', vendor: 'x', mode: 'text', providerKind: 'openai-chat', label: 'd', vendorIntro: 'x intro', icon: 'https://x/i.png' },
    { id: 'e', vendor: 'deepseek', mode: 'text', providerKind: 'openai-chat', label: 'e', vendorIcon: 'kling' },
  ] as ModelEntry[]

  it('groups vendors in order of first appearance, filling alias, intro and icon from later models', () => {
    expect(groupModelsByVendor({ models })).toEqual([
      { id: 'gpt', label: 'GPT', intro: 'later intro', icon: 'gpt' },
      { id: 'x', label: 'x', alias: 'XA', intro: 'x intro', icon: 'https://x/i.png' },
      { id: 'deepseek', label: 'deepseek', icon: 'kling' },
    ])
  })

  it('filters by vendor and mode, finds by all three, lists chat models', () => {
    expect(vendorModels({ models }, 'gpt', 'image').map((m) => m.id)).toEqual(['c'])
    expect(findModel({ models }, 'x', 'text', 'd')?.id).toBe('d')
    expect(findModel({ models }, 'x', 'image', 'd')).toBeUndefined()
    expect(chatModels({ models }).map((m) => m.id)).toEqual(['a'])
  })

  it('lets the official channel serve only DeepSeek models', () => {
    expect([channelAllows(models[0], 'deepseek'), channelAllows(models[4], 'deepseek'), channelAllows(models[0], null)]).toEqual([
      false,
      true,
      true,
    ])
  })

  it.each([
    ['image', 'gpt-image-2', true],
    ['image', 'gpt-image-2.5', true],
    ['image', 'gpt-image-2_hd', true],
    ['image', 'gpt-image-2-mini', true],
    ['image', 'gpt-image-21', false],
    ['image', 'my-gpt-image-2', false],
    ['text', 'deepseek-v4.1-flash', true],
    ['text', 'deepseek-v4.1-flash-0915', true],
    ['text', 'deepseek-v4.1-flashy', false],
  ] as const)('findDefaultModel(%s) on %s -> %s', (mode, wire, found) => {
    const list = [
      { id: 'other', vendor: 'v', mode, providerKind: 'openai-chat', label: 'o' },
      { id: 'own-id', requestModel: wire, vendor: 'v', mode, providerKind: 'openai-chat', label: 'w' },
    ] as ModelEntry[]
    expect(findDefaultModel(list, mode)?.id).toBe(found ? 'own-id' : undefined)
    expect(findDefaultModel(list, mode === 'image' ? 'text' : 'image')).toBeUndefined()
  })

  it.each([
    [{ alias: 'GPT', label: 'L', id: 'gpt-x' }, 'GPT', 'GPT · gpt-x'],
    [{ alias: 'same', label: 'L', id: 'same' }, 'same', 'same'],
    [{ label: 'L', id: 'i' }, 'L', 'L'],
    [{ id: 'i' }, 'i', 'i'],
    [undefined, '未选', '未选'],
  ])('names of %j', (model, display, full) => {
    expect(modelDisplayName(model)).toBe(display)
    expect(modelFullName(model)).toBe(full)
  })
})

describe('icons', () => {
  it.each([
    [' Wan ', 'qwen'],
    ['GPT', 'gpt'],
    ['minimax', 'minimax'],
    ['openai', undefined],
  ])('builtinVendorIcon(%j) = %j', (input, mark) => {
    expect(builtinVendorIcon(input)).toBe(mark)
  })

  it.each([
    ['https://cdn.example.com/a.png', 'https://cdn.example.com/a.png'],
    ['http://cdn.example.com/a.png', undefined],
    ['javascript:alert(1)', undefined],
    ['blob:https://x/1', undefined],
    ['data:image/svg+xml,<svg/>', undefined],
    [`https://x/${'a'.repeat(2048)}`, undefined],
    ['kling', 'kling'],
  ])('normalizeIcon(%j)', (input, out) => {
    expect(normalizeIcon(input)).toBe(out)
  })

  it.each([
    [{ icon: 'Wan', vendor: 'x', label: 'L', id: 'i' }, { kind: 'mark', mark: 'qwen' }],
    [{ icon: 'nope', vendorIcon: 'https://x/v.png', vendor: 'x', label: 'L', id: 'i' }, { kind: 'url', url: 'https://x/v.png' }],
    [{ vendor: 'Doubao', label: 'L', id: 'i' }, { kind: 'mark', mark: 'doubao' }],
    [{ vendor: 'acme', label: 'écho', id: 'i' }, { kind: 'letter', letter: 'É' }],
  ])('resolveIcon %#', (model, icon) => {
    expect(resolveIcon(model)).toEqual(icon)
  })
})
