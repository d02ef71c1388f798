import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { freshBridge } from '@/platform/testing/fresh-bridge'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

/** The recorder behind the mocked toast module, emptied. */
async function recorder() {
  const r = (await import('@/components/ui/toast')) as unknown as typeof import('@/components/ui/testing/toast-recorder')
  r.resetToasts()
  return r.toasts
}

async function fresh(stored: Record<string, unknown> = {}) {
  const bridge = await freshBridge()
  const files = bridge.memoryStore(stored)
  const deleted: string[] = []
  bridge.handle('delete_app_data_file', ({ path }) => {
    deleted.push(String(path))
    return null
  })
  const mod = await import('./shelf')
  return {
    bridge,
    files,
    deleted,
    mod,
    shelf: mod.useShelf(),
    toasts: await recorder(),
    editor: await import('./editor-state'),
    closeFlow: await import('@/platform/close-flow'),
  }
}

const item = (id: string, extra: Record<string, unknown> = {}) => ({ id, kind: 'image', name: `${id}.png`, createdAt: 1, path: `/d/shelf/${id}.png`, ...extra })
const stack = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => item(`${prefix}${i}`))
const ids = (s: { items: { id: string }[] }) => s.items.map((it) => it.id)

describe('normalizeShelfFile', () => {
  let normalize: typeof import('./shelf').normalizeShelfFile
  beforeEach(async () => {
    normalize = (await fresh()).mod.normalizeShelfFile
  })
  const NOW = 1_700_000_000_000

  it.each([
    ['nothing stored', undefined],
    ['not an object', 'shelf'],
    ['no slot list', { version: 1, slots: { a: 1 } }],
  ])('%s gives three empty stacks', (_n, value) => {
    expect(normalize(value, NOW)).toEqual({
      version: 1,
      slots: [
        { id: 'slot-1', items: [] },
        { id: 'slot-2', items: [] },
        { id: 'slot-3', items: [] },
      ],
    })
  })

  it('pours stacks beyond the third into the third, up to 20', () => {
    const file = normalize({ slots: [{ id: 'a', items: stack('a', 5) }, { items: stack('b', 5) }, { id: '', items: stack('c', 5) }, { items: stack('d', 5) }] }, NOW)
    expect(file.slots.map((s) => s.id)).toEqual(['a', 'slot-2', 'slot-3'])
    expect(file.slots.map((s) => s.items.length)).toEqual([5, 5, 10])
    expect(ids(file.slots[2])).toEqual(['c0', 'c1', 'c2', 'c3', 'c4', 'd0', 'd1', 'd2', 'd3', 'd4'])
    const overflow = normalize({ slots: [{}, {}, { items: stack('c', 18) }, { items: stack('d', 5) }, { items: stack('e', 5) }] }, NOW)
    expect(ids(overflow.slots[2]).slice(16)).toEqual(['c16', 'c17', 'd0', 'd1'])
  })

  it('keeps valid items only, at most 20, with members of the right type', () => {
    const file = normalize(
      {
        slots: [
          {
            items: [
              { kind: 'file', id: 'f', name: 'x.zip' },
              'junk',
              { kind: 'text', text: '你好' },
              { kind: 'video', id: '', name: 7, createdAt: 'yesterday', path: 3, mimeType: 'video/mp4', duration: '12', width: 640 },
              ...stack('s', 21),
            ],
          },
        ],
      },
      NOW,
    )
    const [text, video, ...rest] = file.slots[0].items
    expect(text).toEqual({ id: 'item-0', kind: 'text', name: '', createdAt: NOW, text: '你好' })
    expect(video).toEqual({ id: 'item-1', kind: 'video', name: '', createdAt: NOW, mimeType: 'video/mp4', width: 640 })
    expect(rest).toHaveLength(18)
  })

  it('gives repeated ids a suffix, so one id never names two items', () => {
    const file = normalize({ slots: [{ items: [{ kind: 'text', text: 'a' }] }, { items: [{ kind: 'text', text: 'b' }, item('x'), item('x')] }] }, NOW)
    expect(file.slots.flatMap(ids)).toEqual(['item-0', 'item-0-2', 'x', 'x-2'])
  })

  it('nearestShelfSlot takes the nearest centre, the first of equals', async () => {
    const { nearestShelfSlot } = (await fresh()).mod
    const rects = [
      { id: 'a', top: 0, bottom: 100 },
      { id: 'b', top: 200, bottom: 300 },
    ]
    expect(nearestShelfSlot(140, rects)).toBe('a')
    expect(nearestShelfSlot(150, rects)).toBe('a')
    expect(nearestShelfSlot(151, rects)).toBe('b')
    expect(nearestShelfSlot(0, [])).toBeNull()
  })
})

describe('the shelf state', () => {
  let env: Awaited<ReturnType<typeof fresh>>

  async function loaded(slots?: unknown[]) {
    env = await fresh(slots ? { 'shelf.json': { version: 1, slots } } : {})
    await env.shelf.ensureLoaded()
    return env.shelf
  }

  afterEach(async () => {
    // A save still pending would fire with real timers in a later test, into its bridge.
    await env.closeFlow.flushAllStores()
    vi.useRealTimers()
  })

  it('reads shelf.json once for concurrent callers', async () => {
    env = await fresh({ 'shelf.json': { slots: [{ items: [item('a')] }] } })
    await Promise.all([env.shelf.ensureLoaded(), env.shelf.ensureLoaded()])
    expect(env.bridge.callsOf('read_data_json')).toEqual([{ fileName: 'shelf.json' }])
    expect(env.shelf.state.ready).toBe(true)
    expect(env.shelf.hasItems.value).toBe(true)
  })

  it('adds on top with a new id and time; a full stack refuses the 21st', async () => {
    const shelf = await loaded([{ items: stack('a', 19) }])
    const before = Date.now()
    expect(shelf.addToSlot('slot-1', { kind: 'text', name: '文本', text: 'hi' })).toBe(true)
    const top = shelf.slots.value[0].items[0]
    expect(top.id).toMatch(/^shelf-[0-9a-z]+-[0-9a-z]{5}$/)
    expect(top.createdAt).toBeGreaterThanOrEqual(before)
    expect(shelf.addToSlot('slot-1', { kind: 'text', name: '文本', text: 'no room' })).toBe(false)
    expect(env.toasts.error).toEqual(['这一叠满了（20）'])
    expect(shelf.slots.value[0].items).toHaveLength(20)
    expect(shelf.addToSlot('slot-9', { kind: 'text', name: 'x' })).toBe(false)
  })

  it('is all full only when every stack holds 20', async () => {
    const shelf = await loaded([{ items: stack('a', 20) }, { items: stack('b', 20) }, { items: stack('c', 19) }])
    expect(shelf.allFull.value).toBe(false)
    expect([shelf.roomIn('slot-1'), shelf.roomIn('slot-3')]).toEqual([false, true])
    shelf.addToSlot('slot-3', { kind: 'text', name: '文本', text: 'x' })
    expect(shelf.allFull.value).toBe(true)
    expect(shelf.roomIn('slot-3')).toBe(false)
  })

  it('moves onto the top of another stack, never onto its own or a full one', async () => {
    const shelf = await loaded([{ items: stack('a', 2) }, { items: stack('b', 1) }, { items: stack('c', 20) }])
    expect(shelf.moveItem('a1', 'slot-1')).toBe(false)
    expect(shelf.moveItem('a1', 'slot-2')).toBe(true)
    expect(shelf.slots.value.map(ids).slice(0, 2)).toEqual([['a0'], ['a1', 'b0']])
    expect(shelf.moveItem('b0', 'slot-3')).toBe(false)
    expect(env.toasts.error).toEqual(['这一叠满了（20）'])
    expect(shelf.moveItem('gone', 'slot-1')).toBe(false)
    expect(env.deleted).toEqual([])
  })

  it('rotates both ways, and not a stack of one', async () => {
    const shelf = await loaded([{ items: stack('a', 3) }, { items: stack('b', 1) }])
    shelf.rotate('slot-1', 1)
    expect(ids(shelf.slots.value[0])).toEqual(['a1', 'a2', 'a0'])
    shelf.rotate('slot-1', -1)
    shelf.rotate('slot-1', -1)
    expect(ids(shelf.slots.value[0])).toEqual(['a2', 'a0', 'a1'])
    const one = shelf.slots.value[1]
    shelf.rotate('slot-2', 1)
    expect(shelf.slots.value[1]).toBe(one)
  })

  it('removes an item with its file, and clears everything with every file, failures ignored', async () => {
    const shelf = await loaded([{ items: [item('a'), { id: 't', kind: 'text', name: '文本', text: 'x', createdAt: 1 }] }, { items: [item('b')] }])
    shelf.removeItem('a')
    expect(ids(shelf.slots.value[0])).toEqual(['t'])
    expect(env.deleted).toEqual(['/d/shelf/a.png'])
    env.bridge.handle('delete_app_data_file', () => {
      throw '删除文件失败: busy'
    })
    shelf.addToSlot('slot-3', { kind: 'image', name: 'c.png', path: '/d/shelf/c.png' })
    shelf.clear()
    await Promise.resolve()
    expect(env.bridge.callsOf('delete_app_data_file').slice(1)).toEqual([{ path: '/d/shelf/b.png' }, { path: '/d/shelf/c.png' }])
    expect(shelf.hasItems.value).toBe(false)
    expect(shelf.slots.value.map((s) => s.id)).toEqual(['slot-1', 'slot-2', 'slot-3'])
    expect(shelf.allFull.value).toBe(false)
  })

  it('writes the normalised file once, 300 ms after the last change of a burst', async () => {
    const shelf = await loaded([{ items: stack('a', 2) }])
    vi.useFakeTimers()
    shelf.rotate('slot-1', 1)
    vi.advanceTimersByTime(200)
    shelf.addToSlot('slot-2', { kind: 'text', name: '文本', text: 'x' })
    vi.advanceTimersByTime(299)
    expect(env.bridge.callsOf('write_data_json')).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    const writes = env.bridge.callsOf('write_data_json')
    expect(writes).toHaveLength(1)
    const written = env.files.get('shelf.json') as { version: number; slots: { items: { id: string }[] }[] }
    expect(written.version).toBe(1)
    expect(written.slots.map(ids)).toEqual([['a1', 'a0'], [expect.stringMatching(/^shelf-/)], []])
    expect(env.bridge.callsOf('backup_data_file')).toEqual([])
  })

  it('a change made just before the window closes is written by the close flow', async () => {
    const shelf = await loaded()
    vi.useFakeTimers()
    shelf.addToSlot('slot-1', { kind: 'text', name: '文本', text: 'last words' })
    await env.closeFlow.flushAllStores()
    expect(env.bridge.callsOf('write_data_json')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1000)
    expect(env.bridge.callsOf('write_data_json')).toHaveLength(1)
  })

  it.each([
    ['kept first when the backup works', () => 'shelf.broken-1.json', ['backup_data_file', 'write_data_json']],
    [
      'written when the file has gone meanwhile',
      () => {
        throw '要备份的文件不存在'
      },
      ['backup_data_file', 'write_data_json'],
    ],
    [
      'not replaced when its backup fails',
      () => {
        throw '备份失败: disk full'
      },
      ['backup_data_file'],
    ],
  ])('an unreadable shelf.json starts empty and is %s', async (_n, backup, calls) => {
    env = await fresh()
    env.files.set('shelf.json', env.bridge.BROKEN)
    env.bridge.handle('backup_data_file', backup)
    await env.shelf.ensureLoaded()
    expect(env.shelf.hasItems.value).toBe(false)
    env.shelf.addToSlot('slot-1', { kind: 'text', name: '文本', text: 'x' })
    await env.closeFlow.flushAllStores()
    expect(env.bridge.commandsCalled().filter((c) => c.includes('_data_'))).toEqual(['read_data_json', ...calls])
  })

  describe('timing', () => {
    beforeEach(async () => {
      await loaded()
      vi.useFakeTimers()
    })

    it('comes out 120 ms after the pointer reaches the edge, unless it left again', () => {
      const { shelf } = env
      shelf.requestExpand()
      expect(shelf.state.warming).toBe(true)
      vi.advanceTimersByTime(119)
      expect(shelf.state.expanded).toBe(false)
      vi.advanceTimersByTime(1)
      expect(shelf.state.expanded).toBe(true)
      shelf.collapse()
      shelf.requestExpand()
      vi.advanceTimersByTime(60)
      shelf.cancelWarming()
      vi.advanceTimersByTime(500)
      expect([shelf.state.expanded, shelf.state.warming]).toEqual([false, false])
    })

    it('goes back 400 ms after the pointer left, unless hover or a drag came back', () => {
      const { shelf } = env
      shelf.setHover(true)
      expect(shelf.state.expanded).toBe(true)
      shelf.setHover(false)
      vi.advanceTimersByTime(399)
      expect(shelf.state.expanded).toBe(true)
      vi.advanceTimersByTime(1)
      expect(shelf.state.expanded).toBe(false)

      for (const comeBack of [() => shelf.setHover(true), () => shelf.setDragging(true)]) {
        shelf.setHover(true)
        shelf.setHover(false)
        vi.advanceTimersByTime(200)
        comeBack()
        vi.advanceTimersByTime(1000)
        expect(shelf.state.expanded).toBe(true)
        shelf.setHover(false)
        shelf.setDragging(false)
        vi.advanceTimersByTime(400)
        expect(shelf.state.expanded).toBe(false)
      }
    })

    it('a drag brings it out at once and keeps it out while the pointer is over it', () => {
      const { shelf } = env
      shelf.setDragging(true)
      expect(shelf.state.expanded).toBe(true)
      shelf.setHover(true)
      shelf.setDragging(false)
      vi.advanceTimersByTime(1000)
      expect(shelf.state.expanded).toBe(true)
    })

    it.each([
      ['disabling', (s: typeof env.shelf) => s.setEnabled(false), (s: typeof env.shelf) => s.setEnabled(true)],
      ['the editor opening', () => (env.editor.imageEditorState.open = true), () => (env.editor.imageEditorState.open = false)],
    ])('%s resets the panel and blocks it until lifted', async (_n, block, lift) => {
      const { shelf } = env
      shelf.setDragging(true)
      shelf.setHover(true)
      shelf.state.highlightSlotId = 'slot-2'
      block(shelf)
      await vi.advanceTimersByTimeAsync(0)
      expect(shelf.blocked.value).toBe(true)
      expect([shelf.state.expanded, shelf.state.warming, shelf.state.hover, shelf.state.dragging, shelf.state.highlightSlotId]).toEqual([
        false,
        false,
        false,
        false,
        null,
      ])
      shelf.requestExpand()
      shelf.setHover(true)
      shelf.setDragging(true)
      vi.advanceTimersByTime(500)
      expect([shelf.state.expanded, shelf.state.hover, shelf.state.dragging]).toEqual([false, false, false])
      lift(shelf)
      await vi.advanceTimersByTimeAsync(0)
      shelf.setHover(true)
      expect(shelf.state.expanded).toBe(true)
    })
  })
})
