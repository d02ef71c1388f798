import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { MEDIA_TYPE, type MediaDragPayload } from '@/files/drag'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

let bridge: typeof import('@/platform/testing/fake-bridge')
let recorder: typeof import('@/components/ui/testing/toast-recorder')
let sending: typeof import('./sending')
let dialogs: typeof import('@/platform/dialogs')
let drag: typeof import('@/files/drag')

/** A drop's data: files, and the app's own payload when given. */
function dropOf(files: File[], media?: MediaDragPayload) {
  return { files, getData: (type: string) => (type === MEDIA_TYPE && media ? JSON.stringify(media) : '') } as unknown as DataTransfer
}

function file(name: string, text: string, type = '', size?: number): File {
  const f = new File([text], name, { type })
  if (size !== undefined) Object.defineProperty(f, 'size', { value: size })
  return f
}

let saved: { suggestedName: string; contentsBase64: string; subdirectory: string }[]

beforeEach(async () => {
  vi.resetModules()
  bridge = (await import('@/platform/bridge')) as unknown as typeof bridge
  recorder = (await import('@/components/ui/toast')) as unknown as typeof recorder
  sending = await import('./sending')
  dialogs = await import('@/platform/dialogs')
  drag = await import('@/files/drag')
  bridge.resetBridge()
  recorder.resetToasts()
  drag.clearCurrentDragPayload()
  saved = []
  bridge.handle('save_local_file', (args) => {
    saved.push(args as (typeof saved)[number])
    return `/data/lan-outbox/${String(args.suggestedName)}`
  })
  bridge.handle('lan_send', () => null)
  vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000)
})

describe('dropping files on a peer', () => {
  const stamp = (1_700_000_000_000).toString(36)

  it('stores two files of one name as two files and sends them in one call under their dropped names', async () => {
    await sending.dropOnPeer('p1', dropOf([file('a:b?.txt', 'one', 'text/plain'), file('a:b?.txt', 'two')]))
    expect(saved.map((s) => [s.suggestedName, s.subdirectory, atob(s.contentsBase64)])).toEqual([
      [`${stamp}-0-a_b_.txt`, 'lan-outbox', 'one'],
      [`${stamp}-1-a_b_.txt`, 'lan-outbox', 'two'],
    ])
    expect(bridge.callsOf('lan_send')).toEqual([
      {
        peerId: 'p1',
        files: [
          { path: `/data/lan-outbox/${stamp}-0-a_b_.txt`, name: 'a:b?.txt', mime: 'text/plain' },
          { path: `/data/lan-outbox/${stamp}-1-a_b_.txt`, name: 'a:b?.txt' },
        ],
        pin: null,
      },
    ])
  })

  it('skips a file over 80 MiB with one toast and sends the rest; twelve small files go in one call', async () => {
    await sending.dropOnPeer('p1', dropOf([file('big.mov', 'x', '', 83_886_081), file('small.png', 'y', 'image/png')]))
    expect(recorder.toasts.error).toEqual(['大文件请用「发文件」选取'])
    expect(saved.map((s) => s.suggestedName)).toEqual([`${stamp}-1-small.png`])
    const twelve = Array.from({ length: 12 }, (_, i) => file(`f${i}.txt`, `${i}`))
    await sending.dropOnPeer('p2', dropOf(twelve))
    const calls = bridge.callsOf('lan_send')
    expect(calls).toHaveLength(2)
    expect((calls[1].files as unknown[]).length).toBe(12)
  })

  it('sends nothing when storing a file fails, and says why', async () => {
    let n = 0
    bridge.handle('save_local_file', () => (n++ === 0 ? '/data/lan-outbox/x' : Promise.reject('写入失败: 磁盘已满')))
    await sending.dropOnPeer('p1', dropOf([file('a.txt', 'a'), file('b.txt', 'b'), file('c.txt', 'c')]))
    expect(n).toBe(2)
    expect(bridge.callsOf('lan_send')).toEqual([])
    expect(recorder.toasts.error).toEqual(['写入失败: 磁盘已满'])
  })

  it.each([
    ['an in-page image', { source: 'history', kind: 'image', name: 'cat.png', path: '/o/cat.png' }, [{ path: '/o/cat.png', name: 'cat.png' }]],
    ['an in-page text without a name', { source: 'shelf', kind: 'text', name: '', text: '你好' }, [{ text: '你好', name: '文本.txt' }]],
  ] as const)('sends %s directly', async (_name, payload, files) => {
    drag.setMediaDragData({ shiftKey: false, dataTransfer: null } as unknown as DragEvent, { ...payload })
    await sending.dropOnPeer('p1', dropOf([file('ignored.txt', 'z')]))
    expect(saved).toEqual([])
    expect(bridge.callsOf('lan_send')).toEqual([{ peerId: 'p1', files, pin: null }])
  })
})

describe('发文件', () => {
  async function pick(paths: string[] | null): Promise<void> {
    bridge.setDoor('window')
    bridge.handle('dialog_open_files', () => paths)
    await sending.pickAndSend('p1')
    await flushPromises()
  }

  it('sends up to ten picked files under their base names', async () => {
    await pick(['/home/u/a.png', 'C:\\docs\\b.txt'])
    expect(bridge.callsOf('lan_send')).toEqual([
      { peerId: 'p1', files: [{ path: '/home/u/a.png', name: 'a.png' }, { path: 'C:\\docs\\b.txt', name: 'b.txt' }], pin: null },
    ])
  })

  it.each([
    ['eleven files', Array.from({ length: 11 }, (_, i) => `/f${i}`), ['一次最多 10 个文件']],
    ['nothing', [], []],
    ['a cancel', null, []],
  ])('sends nothing for %s', async (_name, paths, errors) => {
    await pick(paths)
    expect(bridge.callsOf('lan_send')).toEqual([])
    expect(recorder.toasts.error).toEqual(errors)
  })

  it('behind serve asks for the paths in the page’s prompt', async () => {
    bridge.handle('path_info', ({ path }) => ({ path, absolute: true, kind: 'file', parentIsDir: true }))
    const done = sending.pickAndSend('p1')
    expect(dialogs.pathPrompt).toMatchObject({ open: true, kind: 'files' })
    dialogs.editPathPrompt('/a.txt\n/b.txt')
    await dialogs.confirmPathPrompt()
    await done
    expect(bridge.callsOf('lan_send')[0].files).toEqual([
      { path: '/a.txt', name: 'a.txt' },
      { path: '/b.txt', name: 'b.txt' },
    ])
  })
})
