import { afterEach, describe, expect, it, vi } from 'vitest'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import type * as Feedback from './feedback'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

let bridge: typeof FakeBridge
let f: typeof Feedback
let files: Map<string, unknown>

const T0 = 1_700_000_000_000
const summary = (id: string, updatedAt: unknown = T0, extra: Record<string, unknown> = {}) => ({
  id,
  kind: 'feature',
  status: 'open',
  title: `标题 ${id}`,
  updatedAt,
  unread: false,
  ...extra,
})
const message = (id: string, createdAt: unknown, extra: Record<string, unknown> = {}) => ({
  id,
  author: 'user',
  body: `正文 ${id}`,
  createdAt,
  ...extra,
})

/** Fresh modules over a fake core; `inbox` answers feedback_inbox in turn (the last repeats). */
async function setup(opts: { remote?: boolean; ready?: boolean; email?: string; stored?: unknown; inbox?: unknown[] } = {}) {
  bridge = await freshBridge()
  f = await import('./feedback')
  files = bridge.memoryStore(opts.stored === undefined ? {} : { 'feedback-state.json': opts.stored })
  bridge.handle('catalog_has_remote', () => opts.remote ?? true)
  bridge.handle('feedback_ready', () => ({ ok: opts.ready ?? true }))
  bridge.handle('account_get', () => ({ nickname: '', email: opts.email ?? 'a@qq.com', mode: 'remote' }))
  const answers = [...(opts.inbox ?? [{ unreadCount: 0, items: [] }])]
  bridge.handle('feedback_inbox', () => {
    const a = answers.length > 1 ? answers.shift() : answers[0]
    if (a instanceof Error) throw '暂时发不出去，稍后再试'
    return a
  })
}

afterEach(() => {
  f?.stopFeedbackPolling()
  vi.useRealTimers()
})

describe('reading the service', () => {
  it.each([
    ['a number with a fraction', T0 + 0.9, T0],
    ['an ISO text with an offset', '2026-03-07T09:05:00+08:00', Date.UTC(2026, 2, 7, 1, 5)],
    ['0', 0, undefined],
    ['a negative number', -5, undefined],
    ['a blank text', '  ', undefined],
    ['a text that is no date', '昨天', undefined],
    ['Infinity', Infinity, undefined],
    ['null', null, undefined],
  ])('time from %s', async (_n, raw, ms) => {
    await setup()
    expect(f.parseFeedbackTime(raw)).toBe(ms)
  })

  it.each([
    ['updated_at as a number when updatedAt is missing', { ...summary('a', undefined), updated_at: T0 }, T0],
    ['updated_at when updatedAt is null', { ...summary('a', null), updated_at: '2026-03-07T09:05:00Z' }, Date.UTC(2026, 2, 7, 9, 5)],
    ['a bad updatedAt is not replaced by updated_at', { ...summary('a', 'x'), updated_at: T0 }, undefined],
    ['a status other than the three', summary('a', T0, { status: 'pending' }), undefined],
    ['a kind in capitals', summary('a', T0, { kind: 'Bug' }), undefined],
    ['id 0', summary('a', T0, { id: 0 }), undefined],
    ['id false', summary('a', T0, { id: false }), undefined],
    ['a list', [summary('a')], undefined],
  ])('summary: %s', async (_n, raw, updatedAt) => {
    await setup()
    expect(f.parseFeedbackSummary(raw)?.updatedAt).toBe(updatedAt)
  })

  it('cleans id, title and unread', async () => {
    await setup()
    expect(f.parseFeedbackSummary({ ...summary('x'), id: 17, title: '   ', unread: 'true', kind: 'bug', status: 'closed' })).toEqual({
      id: '17',
      kind: 'bug',
      status: 'closed',
      title: '未命名反馈',
      updatedAt: T0,
      unread: false,
    })
  })

  it('keeps the 50 newest of 60 and caps the unread count of 80 at 50', async () => {
    await setup()
    const items = Array.from({ length: 60 }, (_, i) => summary(`t${i}`, T0 + i, { unread: true }))
    const inbox = f.parseFeedbackInbox({ unreadCount: 80, items })!
    expect(inbox.items).toHaveLength(50)
    expect(inbox.items[0].id).toBe('t59')
    expect(inbox.items[49].id).toBe('t10')
    expect(inbox.unreadCount).toBe(50)
  })

  it.each([
    ['0', 0],
    ['absent', undefined],
    ['a text', '7'],
    ['negative', -3],
  ])('an unreadCount %s counts the unread items kept', async (_n, count) => {
    await setup()
    const items = [summary('a', T0, { unread: true }), summary('b', T0 + 1), summary('c', T0 + 2, { unread: true })]
    expect(f.parseFeedbackInbox({ unreadCount: count, items })?.unreadCount).toBe(2)
  })

  it.each([
    ['no object', [summary('a')], undefined],
    ['items that are no list', { items: summary('a') }, undefined],
    ['an empty list', { items: [] }, []],
    ['the first of a repeated id wins; bad items drop; equal times keep their order', {
      items: [summary('x', T0, { title: '先' }), summary('bad', T0, { status: 'x' }), summary('y', T0), summary('x', T0 + 9, { title: '后' }), summary('z', T0 + 1)],
    }, [['z', '标题 z'], ['x', '先'], ['y', '标题 y']]],
  ])('inbox: %s', async (_n, raw, expected) => {
    await setup()
    const inbox = f.parseFeedbackInbox(raw)
    expect(inbox?.items.map((s) => [s.id, s.title])).toEqual(expected)
  })

  it('a thread: times of either spelling, messages oldest first, only https images with id and url', async () => {
    await setup()
    const thread = f.parseFeedbackThread({
      ...summary('t'),
      created_at: T0 - 10,
      closedAt: null,
      appVersion: '0.1.5',
      os: 7,
      messages: [
        message('m2', T0 + 2, {
          author: 'admin',
          body: 5,
          images: [
            { id: 'i1', url: 'https://cdn.example.com/1.png', content_type: ' image/png ' },
            { id: 'i2', url: 'http://cdn.example.com/2.png' },
            { id: 'i3', url: '/files/3.png' },
            { id: '', url: 'https://cdn.example.com/4.png' },
            { id: 'i5' },
            'https://cdn.example.com/6.png',
          ],
        }),
        message('m1', '2023-11-14T22:13:20Z'),
        message('', T0),
        message('m3', T0, { author: 'bot' }),
        message('m4', undefined),
        'text',
      ],
    })!
    expect(thread.createdAt).toBe(T0 - 10)
    expect('closedAt' in thread).toBe(false)
    expect(thread.appVersion).toBe('0.1.5')
    expect('os' in thread).toBe(false)
    expect(thread.messages.map((m) => m.id)).toEqual(['m1', 'm2'])
    expect(thread.messages[1]).toEqual({
      id: 'm2',
      author: 'admin',
      body: '',
      createdAt: T0 + 2,
      images: [{ id: 'i1', url: 'https://cdn.example.com/1.png', contentType: 'image/png' }],
    })
  })

  it.each([
    ['closed_at alone', { closed_at: T0 + 5 }, T0 + 5, T0],
    ['closedAt that is no time', { closedAt: 'gone' }, undefined, T0],
    ['createdAt missing: the summary time', {}, undefined, T0],
  ])('a thread with %s', async (_n, extra, closedAt, createdAt) => {
    await setup()
    const thread = f.parseFeedbackThread({ ...summary('t'), messages: [], ...extra })!
    expect(thread.closedAt).toBe(closedAt)
    expect(thread.createdAt).toBe(createdAt)
  })

  it.each([
    ['without messages', summary('t')],
    ['with messages that are no list', { ...summary('t'), messages: {} }],
    ['with a bad summary', { ...summary('t', 0), messages: [] }],
  ])('no thread %s', async (_n, raw) => {
    await setup()
    expect(f.parseFeedbackThread(raw)).toBeUndefined()
  })

  it.each([
    ['a good file', { unreadCount: 1, items: [summary('a', T0, { unread: true })], fetchedAt: T0 + 0.5 }, 1, T0],
    ['a bad fetchedAt', { items: [summary('a')], fetchedAt: '1' }, 1, undefined],
    ['no items', { version: 1 }, 0, undefined],
    ['a list', [], 0, undefined],
  ])('stored state from %s', async (_n, raw, count, fetchedAt) => {
    await setup()
    const state = f.normalizeFeedbackState(raw)
    expect(state.version).toBe(1)
    expect(state.items).toHaveLength(count)
    expect(state.fetchedAt).toBe(fetchedAt)
  })

  it('labels', async () => {
    await setup()
    expect(['bug', 'feature', 'x'].map(f.feedbackKindLabel)).toEqual(['问题', '需求', '需求'])
    expect(['open', 'replied', 'closed', 'x'].map(f.feedbackStatusLabel)).toEqual(['待回复', '已回复', '已关闭', '待回复'])
    expect(f.formatFeedbackTime(new Date(2026, 2, 7, 9, 5).getTime())).toBe('3月7日 09:05')
  })
})

describe('the gate', () => {
  it.each([
    [false, false, false, { title: '本地模式不能发反馈' }],
    [false, true, true, { title: '本地模式不能发反馈' }],
    [true, false, true, { title: '请重新验证邮箱', description: '登录已过期，到「账号」重新验证一次就能继续提交。', button: '去账号重新验证' }],
    [true, false, false, { title: '请先到「账号」验证邮箱', description: '验证后才能提交需求和问题。', button: '去账号验证邮箱' }],
    [true, true, false, undefined],
    [true, true, true, undefined],
  ])('remote %s, ready %s, e-mail %s', async (remote, ready, hasEmail, gate) => {
    await setup()
    expect(f.feedbackGate(remote, ready, hasEmail)).toEqual(gate)
  })

  it.each([
    [{ ok: true }, true],
    [{ ok: 'true' }, false],
    [{ ok: 1 }, false],
    [true, false],
    [new Error(), false],
  ])('feedback_ready %j is %s', async (answer, ready) => {
    await setup()
    bridge.handle('feedback_ready', () => {
      if (answer instanceof Error) throw '会话失效'
      return answer
    })
    expect(await f.checkFeedbackReady()).toBe(ready)
  })
})

describe('the store', () => {
  it('a refresh stores the inbox with its time; the dot follows the unread count', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(T0 + 1000)
    await setup({ inbox: [{ unreadCount: 1, items: [summary('a', T0, { unread: true }), summary('b', T0 + 1)] }] })
    expect(await f.refreshFeedback()).toBe(true)
    expect(files.get('feedback-state.json')).toEqual({
      version: 1,
      unreadCount: 1,
      items: [f.parseFeedbackSummary(summary('b', T0 + 1)), f.parseFeedbackSummary(summary('a', T0, { unread: true }))],
      fetchedAt: T0 + 1000,
    })
    expect(f.hasUnreadFeedback.value).toBe(true)

    await f.markFeedbackRead('a')
    expect(f.hasUnreadFeedback.value).toBe(false)
    expect((files.get('feedback-state.json') as Feedback.FeedbackState).unreadCount).toBe(0)
    expect(bridge.callsOf('feedback_inbox')).toHaveLength(1)
  })

  it('a thread read while an inbox fetch is on its way stays read when that answer lands', async () => {
    await setup({ inbox: [{ unreadCount: 2, items: [summary('a', T0, { unread: true }), summary('b', T0, { unread: true })] }] })
    expect(await f.refreshFeedback()).toBe(true)
    let answer!: (v: unknown) => void
    bridge.handle('feedback_inbox', () => new Promise((resolve) => (answer = resolve)))
    const late = f.refreshFeedback()
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'))
    await f.markFeedbackRead('a')
    answer({ unreadCount: 2, items: [summary('a', T0, { unread: true }), summary('b', T0, { unread: true })] })
    expect(await late).toBe(true)
    const stored = files.get('feedback-state.json') as Feedback.FeedbackState
    expect(stored.items.map((s) => [s.id, s.unread])).toEqual([['a', false], ['b', true]])
    expect(stored.unreadCount).toBe(1)

    // The next fetch decides again.
    bridge.handle('feedback_inbox', () => ({ unreadCount: 1, items: [summary('a', T0, { unread: true })] }))
    expect(await f.refreshFeedback()).toBe(true)
    expect(f.feedbackState.items.map((s) => s.unread)).toEqual([true])
  })

  it.each([
    ['not ready', { ready: false }, 0],
    ['local mode', { remote: false }, 0],
  ])('%s: no fetch, false, no dot', async (_n, opts, fetches) => {
    await setup({ ...opts, stored: { unreadCount: 2, items: [summary('a', T0, { unread: true }), summary('b', T0, { unread: true })] } })
    expect(await f.refreshFeedback()).toBe(false)
    expect(bridge.callsOf('feedback_inbox')).toHaveLength(fetches)
    expect(f.hasUnreadFeedback.value).toBe(false)
  })

  it('local mode keeps the new state and never writes the file, also when marking read', async () => {
    vi.useFakeTimers()
    await setup({ remote: false, stored: { unreadCount: 1, items: [summary('a', T0, { unread: true })] } })
    f.startFeedbackPolling()
    await vi.advanceTimersByTimeAsync(3_600_000)
    await f.markFeedbackRead('a')
    expect(f.feedbackState.items).toEqual([])
    expect(bridge.callsOf('write_data_json')).toEqual([])
    expect(bridge.callsOf('catalog_has_remote')).toHaveLength(1)
  })

  it.each([
    ['a failed fetch', new Error()],
    ['an answer without items', { unreadCount: 3 }],
  ])('%s leaves the stored state as it was', async (_n, answer) => {
    await setup({ stored: { unreadCount: 1, items: [summary('a', T0, { unread: true })] }, inbox: [answer] })
    expect(await f.refreshFeedback()).toBe(false)
    expect(f.feedbackState.items.map((s) => s.id)).toEqual(['a'])
    expect(f.hasUnreadFeedback.value).toBe(true)
  })

  it('a failed write keeps the new inbox in memory and answers false', async () => {
    await setup({ inbox: [{ items: [summary('n', T0, { unread: true })] }] })
    bridge.handle('write_data_json', () => {
      throw '写入失败: 磁盘已满'
    })
    expect(await f.refreshFeedback()).toBe(false)
    expect(f.feedbackState.items.map((s) => s.id)).toEqual(['n'])
    await expect(f.markFeedbackRead('n')).rejects.toBe('写入失败: 磁盘已满')
  })

  it('a damaged file gives the new state', async () => {
    await setup({ ready: false })
    files.set('feedback-state.json', bridge.BROKEN)
    await f.loadFeedbackState()
    expect(f.feedbackState).toEqual({ version: 1, unreadCount: 0, items: [] })
  })

  it('concurrent refreshes share one inbox fetch; each asks readiness itself', async () => {
    await setup()
    let answer: (v: unknown) => void = () => {}
    bridge.handle('feedback_inbox', () => new Promise((res) => (answer = res)))
    const all = Promise.all([f.refreshFeedback(), f.refreshFeedback(), f.refreshFeedback()])
    await vi.waitFor(() => expect(bridge.callsOf('feedback_inbox')).toHaveLength(1))
    answer({ items: [summary('a')] })
    expect(await all).toEqual([true, true, true])
    expect(bridge.callsOf('feedback_inbox')).toHaveLength(1)
    expect(bridge.callsOf('catalog_has_remote')).toHaveLength(1)
    expect(bridge.callsOf('feedback_ready').length).toBeGreaterThanOrEqual(4)
  })

  it('polls at start, every hour and on "account-changed", until stopped', async () => {
    vi.useFakeTimers()
    await setup()
    const { emitAccountChanged } = await import('./account')
    f.startFeedbackPolling()
    await vi.advanceTimersByTimeAsync(0)
    expect(bridge.callsOf('feedback_inbox')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(3_599_999)
    expect(bridge.callsOf('feedback_inbox')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(bridge.callsOf('feedback_inbox')).toHaveLength(2)
    emitAccountChanged()
    await vi.advanceTimersByTimeAsync(0)
    expect(bridge.callsOf('feedback_inbox')).toHaveLength(3)
    // a second start drops the first timer and subscription
    f.startFeedbackPolling()
    await vi.advanceTimersByTimeAsync(0)
    emitAccountChanged()
    await vi.advanceTimersByTimeAsync(0)
    expect(bridge.callsOf('feedback_inbox')).toHaveLength(5)
    f.stopFeedbackPolling()
    emitAccountChanged()
    await vi.advanceTimersByTimeAsync(7_200_000)
    expect(bridge.callsOf('feedback_inbox')).toHaveLength(5)
  })
})

describe('sending', () => {
  it.each([
    ['an answer without id', {}, '暂时发不出去，稍后再试'],
    ['an id of spaces', { id: '  ' }, '暂时发不出去，稍后再试'],
    ['a refusal text', '请重新验证邮箱', '请重新验证邮箱'],
    ['a refusal that is no text', { code: 500 }, '暂时发不出去，稍后再试'],
  ])('create with %s fails with its text', async (_n, answer, text) => {
    await setup()
    bridge.handle('feedback_create', () => {
      if (typeof answer === 'string') throw answer
      if ('code' in answer) throw answer
      return answer
    })
    const err = await f.feedbackApi.create({ kind: 'bug', title: '', body: 'x', images: [] }).catch((e: unknown) => e)
    expect(err).toBeInstanceOf(Error)
    expect((err as Error).message).toBe(text)
  })

  it('create sends the images as name, mime and Base64 and answers the trimmed id', async () => {
    await setup()
    bridge.handle('feedback_create', () => ({ id: ' fb1 ' }))
    const png = f.prepareFeedbackImage(new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1]), ' a.png ') as Feedback.FeedbackPendingImage
    expect(await f.feedbackApi.create({ kind: 'feature', title: 't', body: 'b', images: [png] })).toBe('fb1')
    expect(bridge.callsOf('feedback_create')).toEqual([
      { kind: 'feature', title: 't', body: 'b', files: [{ name: 'a.png', mime: 'image/png', bytesBase64: 'iVBORwE=' }] },
    ])
  })
})

describe('images', () => {
  const JPEG = [0xff, 0xd8, 0xff, 0xe0]
  const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a]
  const WEBP = [...'RIFF'].map((c) => c.charCodeAt(0)).concat([0, 0, 0, 0], [...'WEBP'].map((c) => c.charCodeAt(0)))
  const GIF = [...'GIF89a'].map((c) => c.charCodeAt(0))

  it.each([
    ['a JPEG', JPEG, '', 'image/jpeg', 'image.jpg'],
    ['a PNG', PNG, '  shot.png ', 'image/png', 'shot.png'],
    ['a WebP', WEBP, '', 'image/webp', 'image.webp'],
    ['RIFF that is no WebP', [...WEBP.slice(0, 8), 0x41, 0x56, 0x49, 0x20], 'a.webp', '只支持 JPG、PNG 或 WebP', ''],
    ['a GIF', GIF, 'a.gif', '只支持 JPG、PNG 或 WebP', ''],
    ['nothing', [], '', '只支持 JPG、PNG 或 WebP', ''],
  ])('%s', async (_n, bytes, name, mime, fileName) => {
    await setup()
    const out = f.prepareFeedbackImage(new Uint8Array(bytes), name)
    if (typeof out === 'string') expect(out).toBe(mime)
    else {
      expect([out.mime, out.name]).toEqual([mime, fileName])
      expect(out.id).toMatch(/^fb-\d+-[0-9a-z]{1,6}$/)
      expect(out.previewUrl).toMatch(/^blob:/)
    }
  })

  it('4 MiB passes, one byte more is refused; the Base64 of a large image is whole', async () => {
    await setup()
    const big = new Uint8Array(4 * 1024 * 1024)
    big.set(JPEG)
    const ok = f.prepareFeedbackImage(big, 'big.jpg') as Feedback.FeedbackPendingImage
    expect(ok.bytesBase64.length).toBe(Math.ceil(big.length / 3) * 4)
    expect(ok.bytesBase64.slice(0, 8)).toBe('/9j/4AAA')
    const over = new Uint8Array(4 * 1024 * 1024 + 1)
    over.set(JPEG)
    expect(f.prepareFeedbackImage(over, 'big.jpg')).toBe('单张图片不能超过 4MB')
  })

  const src = (name: string, bytes: number[] | Error) => ({
    name,
    read: () => (bytes instanceof Error ? Promise.reject(bytes) : Promise.resolve(new Uint8Array(bytes))),
  })

  it.each([
    ['3 held + 2: none, "最多 4 张图"', 3, [src('a.png', PNG), src('b.png', PNG)], [], '最多 4 张图'],
    ['1 held + PNG, GIF, JPEG: the PNG, then the GIF stops it', 1, [src('a.png', PNG), src('b.gif', GIF), src('c.jpg', JPEG)], ['a.png'], '只支持 JPG、PNG 或 WebP'],
    ['2 held + 2: both, no error', 2, [src('a.png', PNG), src('', JPEG)], ['a.png', 'image.jpg'], ''],
    ['an unreadable app image ends the batch with its text', 0, [src('a.png', PNG), src('gone.png', new Error('文件不存在')), src('c.png', PNG)], ['a.png'], '文件不存在'],
    ['an empty batch changes nothing', 0, [], [], undefined],
  ])('%s', async (_n, held, batch, names, error) => {
    await setup()
    const out = await f.collectFeedbackImages(held, batch)
    expect(out.added.map((i) => i.name)).toEqual(names)
    expect(out.error).toBe(error)
  })
})
