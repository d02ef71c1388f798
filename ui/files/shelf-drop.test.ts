import { beforeEach, describe, expect, it, vi } from 'vitest'
import { freshBridge } from '@/platform/testing/fresh-bridge'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

const MIB = 1024 * 1024

/** jsdom decodes no pictures: this one answers with its fixed size, or fails for "bad". */
class FakeImage {
  naturalWidth = 0
  naturalHeight = 0
  onload: (() => void) | null = null
  onerror: (() => void) | null = null
  set src(url: string) {
    queueMicrotask(() => {
      if (url.includes('bad')) return this.onerror?.()
      this.naturalWidth = 640
      this.naturalHeight = 480
      this.onload?.()
    })
  }
}

async function fresh(slots: unknown[] = []) {
  const bridge = await freshBridge()
  bridge.memoryStore({ 'shelf.json': { version: 1, slots } })
  bridge.handle('delete_app_data_file', () => null)
  bridge.handle('save_local_file', ({ suggestedName }) => `/d/shelf/${String(suggestedName)}`)
  bridge.handle('copy_into_app_data', ({ src }) => ({ path: `/d/shelf/1-${String(src).split('/').pop()}`, size: 3, name: String(src).split('/').pop() }))
  const shelf = (await import('./shelf')).useShelf()
  await shelf.ensureLoaded()
  const toasts = ((await import('@/components/ui/toast')) as unknown as typeof import('@/components/ui/testing/toast-recorder')).toasts
  toasts.error.length = 0
  return { bridge, shelf, drop: await import('./shelf-drop'), drag: await import('./drag'), toasts }
}

let env: Awaited<ReturnType<typeof fresh>>
beforeEach(async () => {
  vi.stubGlobal('Image', FakeImage)
  env = await fresh()
})

function file(name: string, type: string, content: string, size?: number): File {
  const f = new File([content], name, { type })
  if (size !== undefined) Object.defineProperty(f, 'size', { value: size })
  return f
}

class UnreadableFile extends File {
  override text(): Promise<string> {
    return Promise.reject(new Error('gone'))
  }
}

const top = (slot = 0) => env.shelf.slots.value[slot].items[0]
const count = (slot = 0) => env.shelf.slots.value[slot].items.length

describe('files from the system', () => {
  it.each([
    ['another kind', file('x.heic', '', 'x'), '不支持「x.heic」'],
    ['a picture over 20 MiB', file('a.png', 'image/png', 'x', 25 * MIB), '「a.png」超过 20MB'],
    ['a video over 40 MiB', file('v.mp4', 'video/mp4', 'x', 41 * MIB), '「v.mp4」超过 40MB'],
    ['a text of 200,001 characters', file('t.txt', 'text/plain', 'a'.repeat(200_001)), '文本太长'],
    ['an unreadable text', new UnreadableFile(['x'], 'u.txt', { type: 'text/plain' }), '读不了「u.txt」'],
  ])('%s is refused with its text and nothing is saved', async (_n, f, text) => {
    await expect(env.drop.addSystemFile('slot-1', f)).rejects.toBe(text)
    expect(count()).toBe(0)
    expect(env.bridge.callsOf('save_local_file')).toEqual([])
  })

  it('200,000 characters of two-unit characters still fit', async () => {
    await env.drop.addSystemFile('slot-1', file('e.txt', 'text/plain', '😀'.repeat(200_000)))
    expect(top().text).toHaveLength(400_000)
  })

  it('a dropped batch adds what it can, one after another, and shows each failure', async () => {
    await env.drop.addSystemFiles('slot-1', [
      file('a.png', 'image/png', 'png'),
      file('x.heic', '', 'x'),
      file('blank.txt', 'text/plain', ' \n '),
      file('n.md', '', '  # 标题  '),
    ])
    expect(env.shelf.slots.value[0].items.map((it) => [it.kind, it.name])).toEqual([
      ['text', 'n.md'],
      ['image', 'a.png'],
    ])
    expect(top()).toMatchObject({ text: '# 标题' })
    expect(env.shelf.slots.value[0].items[1]).toMatchObject({ mimeType: 'image/png', width: 640, height: 480, path: expect.stringMatching(/^\/d\/shelf\/[0-9a-z]+-a\.png$/) })
    expect(env.bridge.callsOf('save_local_file')).toEqual([{ suggestedName: expect.stringMatching(/^[0-9a-z]+-a\.png$/), contentsBase64: btoa('png'), subdirectory: 'shelf' }])
    expect(env.toasts.error).toEqual(['不支持「x.heic」'])
  })

  it('two files of one name dropped at once never share a copy', async () => {
    await env.drop.addSystemFiles('slot-1', [file('a.png', 'image/png', '1'), file('a.png', 'image/png', '2')])
    const names = env.bridge.callsOf('save_local_file').map((c) => c.suggestedName)
    expect(new Set(names).size).toBe(2)
  })
})

describe('payloads from other views', () => {
  const image = { source: 'history', kind: 'image', name: '海报', path: '/d/outputs/gen-1.png', mimeType: 'image/png' } as const

  it('copies a file with the limit of its kind and measures the copy', async () => {
    await env.drop.addPayload('slot-2', image)
    expect(top(1)).toMatchObject({ kind: 'image', name: '海报', path: '/d/shelf/1-gen-1.png', mimeType: 'image/png', width: 640, height: 480 })
    await env.drop.addPayload('slot-2', { source: 'library', kind: 'image', name: '', path: '/lib/bad.png' })
    expect(top(1)).toMatchObject({ name: 'bad.png', path: '/d/shelf/1-bad.png' })
    expect(top(1).width).toBeUndefined()
    expect(env.bridge.callsOf('copy_into_app_data').map((c) => [c.subdirectory, c.maxBytes])).toEqual([
      ['shelf', 20 * MIB],
      ['shelf', 20 * MIB],
    ])
  })

  it.each([
    ['a text', { source: 'chat', kind: 'text', name: '', text: '  回答  ' }, undefined, { kind: 'text', name: '文本', text: '回答' }],
    ['a blank text', { source: 'external', kind: 'text', name: '文本', text: '  ' }, undefined, null],
    ['a long text', { source: 'chat', kind: 'text', name: 'x', text: 'a'.repeat(200_001) }, '文本太长', null],
    ['a file without path', { source: 'history', kind: 'image', name: 'x' }, '没有可拷的文件', null],
    ['a video the core refuses', { source: 'library', kind: 'video', name: 'v', path: '/lib/v.mp4' }, '文件超过 40MB', null],
  ] as const)('%s', async (_n, payload, error, added) => {
    env.bridge.handle('copy_into_app_data', ({ maxBytes }) => {
      throw `文件超过 ${Number(maxBytes) / MIB}MB`
    })
    const run = env.drop.addPayload('slot-1', payload)
    if (error) await expect(run).rejects.toBe(error)
    else await run
    if (added) expect(top()).toMatchObject(added)
    else expect(count()).toBe(0)
  })

  it('a full stack refuses before anything is copied', async () => {
    env = await fresh([{ items: Array.from({ length: 20 }, (_, i) => ({ id: `i${i}`, kind: 'text', name: 't', text: 't', createdAt: 1 })) }])
    await expect(env.drop.addPayload('slot-1', image)).rejects.toBe('这一叠满了（20）')
    await expect(env.drop.addSystemFile('slot-1', file('a.png', 'image/png', 'x'))).rejects.toBe('这一叠满了（20）')
    expect(env.bridge.callsOf('copy_into_app_data')).toEqual([])
    expect(env.bridge.callsOf('save_local_file')).toEqual([])
  })

  it('a shelf card dropped back moves to that stack and is no longer a Shift move', async () => {
    env = await fresh([{ items: [{ id: 'c', kind: 'image', name: 'c.png', path: '/d/shelf/c.png', createdAt: 1 }] }])
    const payload = { source: 'shelf', kind: 'image', name: 'c.png', path: '/d/shelf/c.png', itemId: 'c' } as const
    env.drag.setMediaDragData({ shiftKey: true, dataTransfer: null } as unknown as DragEvent, payload)
    await env.drop.addPayload('slot-3', payload)
    expect([count(0), top(2).id]).toEqual([0, 'c'])
    expect(env.drag.movingShelfItemId()).toBeNull()
    expect(env.bridge.callsOf('copy_into_app_data')).toEqual([])
  })
})

describe('pasting', () => {
  function clipboard(opts: { image?: File; text?: string }): DataTransfer {
    return { files: opts.image ? [opts.image] : [], getData: (t: string) => (t === 'text/plain' ? (opts.text ?? '') : '') } as unknown as DataTransfer
  }

  it('stores a screenshot as paste-{ms}.png named 截图.png', async () => {
    expect(await env.drop.pasteInto('slot-1', clipboard({ image: file('image.png', 'image/png', 'png') }))).toBe(true)
    expect(top()).toMatchObject({ kind: 'image', name: '截图.png', mimeType: 'image/png', width: 640, path: expect.stringMatching(/^\/d\/shelf\/paste-\d+\.png$/) })
  })

  it.each([
    ['a screenshot over 20 MiB', { image: file('image.png', 'image/png', 'x', 21 * MIB) }, '超过 20MB'],
    ['a text too long', { text: 'a'.repeat(200_001) }, '文本太长'],
  ])('%s is refused', async (_n, clip, text) => {
    await expect(env.drop.pasteInto('slot-1', clipboard(clip))).rejects.toBe(text)
    expect(count()).toBe(0)
  })

  it('plain text is added trimmed; blank text is not taken', async () => {
    expect(await env.drop.pasteInto('slot-1', clipboard({ text: '   ' }))).toBe(false)
    expect(await env.drop.pasteInto('slot-1', clipboard({ text: ' 你好 ' }))).toBe(true)
    expect(top()).toMatchObject({ kind: 'text', name: '文本', text: '你好' })
  })
})
