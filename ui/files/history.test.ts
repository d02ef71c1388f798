import { beforeEach, describe, expect, it, vi } from 'vitest'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import type { HistoryEntry } from './history'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

async function fresh() {
  const bridge = await freshBridge()
  return { bridge, history: await import('./history') }
}

let bridge: typeof FakeBridge
let history: typeof import('./history')
beforeEach(async () => {
  ;({ bridge, history } = await fresh())
})

// 2024-03-05 09:07 local time
const AT = new Date(2024, 2, 5, 9, 7, 30).getTime()
const entry = (e: Partial<HistoryEntry>): HistoryEntry => ({ id: 'h1', kind: 'image', title: '猫', createdAt: AT, ...e })

describe('history labels', () => {
  const time = new Date(AT).toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' })

  it('shows month, day, hour and minute in the zh-CN form', () => {
    expect(time).toBe('3/5 09:07')
  })

  it.each([
    [{ kind: 'workflow', source: 'canvas' }, `画布流 · 工作流 · ${time}`],
    [{ kind: 'image', source: 'grid' }, `多维表 · 生图 · ${time}`],
    [{ kind: 'text', source: 'chat' }, `对话 · 生文 · ${time}`],
    [{ kind: 'image', source: 'studio' }, `常规 · 生图 · ${time}`],
    [{ kind: 'image', source: 'template' }, `模板 · 生图 · ${time}`],
    [{ kind: 'text' }, `生文 · ${time}`],
    [{ kind: 'video', source: 'elsewhere' }, `工作流 · ${time}`],
    [{ kind: 'image', source: null }, `生图 · ${time}`],
  ])('%o reads "%s"', (e, line) => {
    expect(history.historyMetaLine(entry(e))).toBe(line)
  })

  it('fills the detail sheet of an image and of a text entry', () => {
    const image = history.historyDetailOf(entry({ resultPath: '/d/outputs/gen-1.png', source: 'studio', resultText: null }))
    expect(image).toMatchObject({ title: '猫', src: '/__asset/%2Fd%2Foutputs%2Fgen-1.png', path: '/d/outputs/gen-1.png', fileName: 'gen-1.png', caption: '' })
    expect(image.rows.map((r) => [r.label, r.value])).toEqual([
      ['来源', '常规'],
      ['类型', '生图'],
      ['时间', new Date(AT).toLocaleString('zh-CN')],
    ])
    const text = history.historyDetailOf(entry({ kind: 'text', title: '', resultText: '第一行\n第二行' }))
    expect(text).toMatchObject({ title: '历史', src: '', path: '', fileName: '', caption: '第一行\n第二行' })
    expect(text.rows[0]).toEqual({ label: '来源', value: '—' })
    expect(history.historyDetailOf(entry({ resultPath: '/d/outputs/' })).fileName).toBe('image.png')
  })

  it('keys rows by id and time, so two entries with one id both show', () => {
    expect(history.historyRowKey(entry({ createdAt: 1 }))).not.toBe(history.historyRowKey(entry({ createdAt: 2 })))
  })
})

describe('history commands', () => {
  it('appends and lists through the core', async () => {
    bridge.handle('append_history', () => null)
    bridge.handle('list_history', () => [entry({})])
    await history.appendHistory(entry({ source: 'grid' }))
    expect(bridge.callsOf('append_history')).toEqual([{ entry: entry({ source: 'grid' }) }])
    expect(await history.listHistory()).toEqual([entry({})])
  })

  it.each([
    [['  ', ''], null],
    [[' a ', '', 'b'], ['a', 'b']],
  ])('removeHistory(%j) sends %j', async (ids, sent) => {
    bridge.handle('remove_history', () => null)
    await history.removeHistory(ids)
    expect(bridge.callsOf('remove_history')).toEqual(sent ? [{ ids: sent }] : [])
  })

  it('makes ids from the prefix and a UUID, or the time and eight random digits', () => {
    expect(history.makeHistoryId('studio')).toMatch(/^studio-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    vi.stubGlobal('crypto', {})
    try {
      expect(history.makeHistoryId('grid')).toMatch(/^grid-[0-9a-z]+-[0-9a-z]{8}$/)
    } finally {
      vi.unstubAllGlobals()
    }
  })
})
