import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import type * as Notices from './notices'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

let bridge: typeof FakeBridge
let n: typeof Notices
let files: Map<string, unknown>

const T0 = 1_700_000_000_000
const item = (id: string, createdAt: unknown = T0, extra: Record<string, unknown> = {}) => ({
  id,
  kind: 'notice',
  title: `标题 ${id}`,
  body: `正文 ${id}`,
  createdAt,
  ...extra,
})

/** Fresh modules over a fake core in the given mode; `answers` are fetch_notices' replies in turn. */
async function setup(opts: { remote?: boolean; stored?: unknown; answers?: unknown[] } = {}) {
  bridge = await freshBridge()
  n = await import('./notices')
  files = bridge.memoryStore(opts.stored === undefined ? {} : { 'notices-state.json': opts.stored })
  bridge.handle('catalog_has_remote', () => opts.remote ?? true)
  const answers = [...(opts.answers ?? [])]
  bridge.handle('fetch_notices', () => {
    const a = answers.length > 1 ? answers.shift() : answers[0]
    if (a instanceof Error) throw '拉取通知失败 (502)'
    return a
  })
  bridge.handle('update_download', () => {
    throw '当前系统暂不支持自动更新'
  })
  bridge.handle('update_state', () => ({ phase: 'idle', version: '', downloaded: 0, total: null, error: '', seq: 0 }))
}

afterEach(() => {
  n?.stopNoticesPolling()
  vi.useRealTimers()
})

describe('reading notices', () => {
  it.each([
    ['a text of digits', item('a', '1700000000000'), T0],
    ['milliseconds with a fraction', item('a', T0 + 0.9), T0],
    ['an ISO date text', item('a', '2023-11-14T22:13:20Z'), T0],
    ['created_at when createdAt is missing', { ...item('a'), createdAt: undefined, created_at: T0 }, T0],
    ['created_at when createdAt is null', { ...item('a'), createdAt: null, created_at: String(T0) }, T0],
    ['createdAt 0', item('a', 0), undefined],
    ['createdAt −1', item('a', -1), undefined],
    ['createdAt "abc"', item('a', 'abc'), undefined],
    ['createdAt "abc" beside a good created_at', { ...item('a', 'abc'), created_at: T0 }, undefined],
    ['no id', item(''), undefined],
    ['a kind other than notice or update', item('a', T0, { kind: 'alert' }), undefined],
    ['no object', ['a', T0], undefined],
  ])('%s', async (_n, raw, createdAt) => {
    await setup()
    expect(n.parseNotice(raw)?.createdAt).toBe(createdAt)
  })

  it('turns id, kind and title into trimmed texts and keeps only a text body', async () => {
    await setup()
    expect(n.parseNotice({ id: 42, kind: ' update ', title: '  新版本 ', body: 7, createdAt: T0 })).toEqual(
      { id: '42', kind: 'update', title: '新版本', body: '', createdAt: T0 },
    )
  })

  it.each([
    ['no object', [item('a')], null],
    ['no items', { list: [item('a')] }, null],
    ['items that are no list', { items: item('a') }, null],
    ['only invalid items', { items: [item('a', 0), { id: 'b' }] }, null],
    ['an empty list', { items: [] }, []],
    ['the first of a repeated id wins, before sorting', { items: [item('x', T0, { title: '先' }), item('y', T0 + 5), item('x', T0 + 9, { title: '后' })] },
      [['y', T0 + 5], ['x', T0]]],
    ['newest first; equal times keep their order', { items: [item('a', T0), item('b', T0 + 1), item('c', T0)] },
      [['b', T0 + 1], ['a', T0], ['c', T0]]],
  ])('a list with %s', async (_n, answer, expected) => {
    await setup()
    const list = n.parseNoticeList(answer)
    expect(list && list.map((i) => [i.id, i.createdAt])).toEqual(expected)
  })

  it('keeps the 30 newest of 31', async () => {
    await setup()
    const items = Array.from({ length: 31 }, (_, i) => item(`n${i}`, T0 + i))
    const list = n.parseNoticeList({ items }) ?? []
    expect(list).toHaveLength(30)
    expect(list[0].id).toBe('n30')
    expect(list.at(-1)?.id).toBe('n1')
  })

  it('normalises a stored file: damaged values give empty parts', async () => {
    await setup()
    expect(n.normalizeNoticesState('x')).toEqual({ version: 1, readIds: [], promptedUpdateIds: [], items: [] })
    expect(n.normalizeNoticesState({
      version: 7,
      readIds: [' a ', 'a', '', null, 3],
      promptedUpdateIds: 'a',
      items: [item('a'), { id: 'bad' }],
      fetchedAt: 12.7,
    })).toEqual({ version: 1, readIds: ['a', '3'], promptedUpdateIds: [], items: [n.parseNotice(item('a'))], fetchedAt: 12 })
  })
})

describe('the preview', () => {
  it.each([
    ['the fenced block, the link and the bold go', '```js\nlet x = 1\n```\nsee [docs](https://x.cn/a_b) **now**', 'see docs now'],
    ['inline code keeps its content; marks go', '# 标题\n> 用 `npm i` ~~安装~~ _快_', '标题 用 npm i 安装 快'],
    ['40 units stay whole', 'a'.repeat(40), 'a'.repeat(40)],
    ['41 are cut to 40 and "…"', '一'.repeat(41), `${'一'.repeat(40)}…`],
  ])('%s', async (_n, body, preview) => {
    await setup()
    expect(n.noticePreview(body)).toBe(preview)
  })

  it('labels and times', async () => {
    await setup()
    expect([n.noticeKindLabel('update'), n.noticeKindLabel('notice'), n.noticeKindLabel('x')]).toEqual(['更新', '通知', '通知'])
    expect(n.formatNoticeTime(new Date(2025, 4, 3, 9, 7).getTime())).toBe('5月3日 09:07')
    expect(n.formatNoticeTime(new Date(2025, 11, 25, 18, 30).getTime())).toBe('12月25日 18:30')
  })
})

describe('refreshing', () => {
  it('writes the fetched list with its time and read marks pruned to it', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(T0 + 1000)
    await setup({ stored: { version: 1, readIds: ['a', 'gone'], promptedUpdateIds: ['gone'], items: [item('a'), item('gone')] }, answers: [{ items: [item('a'), item('b', T0 + 1)] }] })
    expect(await n.refreshNotices()).toBe(true)
    expect(files.get('notices-state.json')).toEqual({
      version: 1,
      readIds: ['a'],
      promptedUpdateIds: [],
      items: [n.parseNotice(item('b', T0 + 1)), n.parseNotice(item('a'))],
      fetchedAt: T0 + 1000,
    })
    expect(n.unreadNoticeCount.value).toBe(1)
  })

  it.each([
    ['{"items": []} empties the list', { items: [] }, true, 0],
    ['all-invalid items change nothing', { items: [item('z', -1)] }, false, 1],
    ['an answer without items changes nothing', { notices: [] }, false, 1],
    ['a failed fetch changes nothing', new Error(), false, 1],
  ])('%s', async (_n, answer, ok, count) => {
    await setup({ stored: { version: 1, readIds: ['a'], promptedUpdateIds: [], items: [item('a')] }, answers: [answer] })
    expect(await n.refreshNotices()).toBe(ok)
    expect(n.noticesState.items).toHaveLength(count)
    expect(n.noticesState.readIds).toEqual(count ? ['a'] : [])
    expect(n.noticesState.fetchedAt !== undefined).toBe(ok)
  })

  it('concurrent callers share one fetch', async () => {
    await setup({ answers: [{ items: [item('a')] }] })
    let answer: (v: unknown) => void = () => {}
    bridge.handle('fetch_notices', () => new Promise((res) => (answer = res)))
    const all = Promise.all([n.refreshNotices(), n.refreshNotices(), n.refreshNotices()])
    await vi.waitFor(() => expect(bridge.callsOf('fetch_notices')).toHaveLength(1))
    answer({ items: [item('a')] })
    expect(await all).toEqual([true, true, true])
    expect(bridge.callsOf('fetch_notices')).toHaveLength(1)
    expect(bridge.callsOf('catalog_has_remote')).toHaveLength(1)
  })

  it('polls at start and every hour until stopped', async () => {
    vi.useFakeTimers()
    await setup({ answers: [{ items: [item('a')] }] })
    n.startNoticesPolling()
    await vi.advanceTimersByTimeAsync(0)
    expect(bridge.callsOf('fetch_notices')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(3_599_999)
    expect(bridge.callsOf('fetch_notices')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(bridge.callsOf('fetch_notices')).toHaveLength(2)
    n.stopNoticesPolling()
    await vi.advanceTimersByTimeAsync(7_200_000)
    expect(bridge.callsOf('fetch_notices')).toHaveLength(2)
  })

  it('local mode fetches nothing and touches no file', async () => {
    vi.useFakeTimers()
    await setup({ remote: false, answers: [{ items: [item('a')] }] })
    n.startNoticesPolling()
    await vi.advanceTimersByTimeAsync(3_600_000)
    expect(await n.refreshNotices()).toBe(false)
    await n.markNoticeRead('a')
    expect(bridge.commandsCalled().filter((c) => c !== 'catalog_has_remote')).toEqual([])
    expect(bridge.callsOf('catalog_has_remote')).toHaveLength(1)
    expect(n.unreadNoticeCount.value).toBe(0)
  })

  it('a damaged or unreadable file gives the empty state', async () => {
    await setup({ answers: [new Error()] })
    files.set('notices-state.json', bridge.BROKEN)
    await n.loadNoticesState()
    expect(n.noticesState).toEqual({ version: 1, readIds: [], promptedUpdateIds: [], items: [] })
  })

  it('a failed write keeps the new list in memory, answers false and asks for no update', async () => {
    await setup({ answers: [{ items: [item('u', T0, { kind: 'update' })] }] })
    bridge.handle('write_data_json', () => {
      throw '写入失败: 磁盘已满'
    })
    expect(await n.refreshNotices()).toBe(false)
    expect(n.noticesState.items.map((i) => i.id)).toEqual(['u'])
    expect(bridge.commandsCalled()).not.toContain('update_download')
  })
})

describe('read marks', () => {
  it('"知道了" marks once, keeping the last 200', async () => {
    const items = Array.from({ length: 30 }, (_, i) => item(`n${i}`, T0 + i))
    const readIds = Array.from({ length: 200 }, (_, i) => (i < 29 ? `n${i}` : `old${i}`))
    await setup({ stored: { version: 1, readIds, promptedUpdateIds: [], items } })
    await n.loadNoticesState()
    await n.markNoticeRead('n29')
    await n.markNoticeRead('n29')
    await n.markNoticeRead('')
    expect(bridge.callsOf('write_data_json')).toHaveLength(1)
    // the last 200 keep n29 and drop the oldest mark (n0); ids outside the list are pruned
    const written = files.get('notices-state.json') as { readIds: string[] }
    expect(written.readIds[0]).toBe('n1')
    expect(written.readIds.at(-1)).toBe('n29')
    expect(written.readIds.every((id) => id.startsWith('n'))).toBe(true)
    expect(n.unreadNoticeCount.value).toBe(1)
  })

  it('a failed write keeps the mark in memory and rejects', async () => {
    await setup({ stored: { version: 1, readIds: [], promptedUpdateIds: [], items: [item('a')] } })
    await n.loadNoticesState()
    bridge.handle('write_data_json', () => {
      throw '写入失败: 磁盘已满'
    })
    await expect(n.markNoticeRead('a')).rejects.toBe('写入失败: 磁盘已满')
    expect(n.unreadNoticeCount.value).toBe(0)
  })
})

describe('update notices', () => {
  it('a fetched update notice asks for one download, whose refusal hides the update entry', async () => {
    await setup({ answers: [{ items: [item('u', T0, { kind: 'update' }), item('a')] }] })
    const updater = await import('./updater')
    const UpdateEntry = (await import('./UpdateEntry.vue')).default
    updater.applyUpdateState({ phase: 'downloading', version: '0.2.0', downloaded: 1, total: 4, error: '', seq: 1 })
    const { frame: entry } = mountInFrame(UpdateEntry, { currentVersion: '0.1.5' })
    expect(entry.find('[data-update-entry]').exists()).toBe(true)

    expect(await n.refreshNotices()).toBe(true)
    await flushPromises()
    expect(bridge.callsOf('update_download')).toHaveLength(1)
    expect(updater.updatesSupported.value).toBe(false)
    expect(updater.updateState.phase).toBe('idle')
    expect(entry.find('[data-update-entry]').exists()).toBe(false)
    entry.unmount()
  })

  it('a stored update notice asks at load and again after the fetch', async () => {
    await setup({ stored: { version: 1, readIds: [], promptedUpdateIds: [], items: [item('u', T0, { kind: 'update' })] }, answers: [{ items: [item('u', T0, { kind: 'update' })] }] })
    n.startNoticesPolling()
    await vi.waitFor(() => expect(bridge.callsOf('update_download')).toHaveLength(2))
  })
})
