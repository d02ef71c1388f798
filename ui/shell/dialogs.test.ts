import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import type { PathInfo } from '@/platform/dialogs'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

async function fresh() {
  const bridge = await freshBridge()
  return { bridge, dialogs: await import('@/platform/dialogs') }
}

let bridge: typeof FakeBridge
let dialogs: typeof import('@/platform/dialogs')
beforeEach(async () => {
  ;({ bridge, dialogs } = await fresh())
})
afterEach(() => {
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

/** A stand-in for the door's path_info over a few known paths. */
function disk(entries: Record<string, PathInfo['kind']>) {
  bridge.handle('path_info', ({ path }) => {
    const p = String(path).trim()
    const parent = p.replace(/\/[^/]*\/?$/, '') || '/'
    return { path: p, absolute: p.startsWith('/'), kind: entries[p] ?? 'none', parentIsDir: entries[parent] === 'dir' }
  })
}

describe('in the window', () => {
  it('uses the door’s native dialogs and clipboard', async () => {
    bridge.setDoor('window')
    bridge.handle('dialog_save', () => '/home/u/a.png')
    bridge.handle('dialog_pick_folder', () => null)
    bridge.handle('clipboard_write_png', () => null)
    bridge.handle('dialog_open_files', () => ['/home/u/a.png', '/home/u/b.txt'])
    bridge.handle('dialog_open', () => '/home/u/b.jpg')
    const filters = [{ name: 'PNG', extensions: ['png'] }]
    expect(await dialogs.saveFileDialog({ defaultPath: '/home/u/a.png', filters })).toBe('/home/u/a.png')
    expect(await dialogs.pickFolderDialog()).toBeNull()
    expect(await dialogs.pickFolderDialog({ defaultPath: '/lib', title: ' 更换位置 ' })).toBeNull()
    await dialogs.writeClipboardPng(new Uint8Array([0x89, 0x50]))
    expect(await dialogs.openFilesDialog()).toEqual(['/home/u/a.png', '/home/u/b.txt'])
    expect(await dialogs.openFileDialog({ filters })).toBe('/home/u/b.jpg')
    expect(bridge.calls.map((c) => [c.kind, c.cmd, c.args])).toEqual([
      ['shell', 'dialog_save', { defaultPath: '/home/u/a.png', filters }],
      ['shell', 'dialog_pick_folder', { defaultPath: '' }],
      ['shell', 'dialog_pick_folder', { defaultPath: '/lib', title: '更换位置' }],
      ['shell', 'clipboard_write_png', { pngBase64: 'iVA=' }],
      ['shell', 'dialog_open_files', {}],
      ['shell', 'dialog_open', { filters }],
    ])
    expect(dialogs.pathPrompt.open).toBe(false)
  })
})

describe('behind serve: the page’s own path prompt', () => {
  it.each([
    ['a relative path', 'save', 'pics/a.png', '请填写以 / 开头的完整路径'],
    ['a missing folder', 'save', '/nope/a.png', '所在的文件夹不存在'],
    ['a folder as the file', 'save', '/pics', '这是一个文件夹，请在后面写上文件名'],
    ['a device', 'save', '/dev/null', '这个位置不能保存文件'],
    ['a folder that does not exist', 'folder', '/nope', '文件夹不存在'],
    ['a file as the folder', 'folder', '/pics/old.png', '文件夹不存在'],
    ['a folder as the file to open', 'open', '/pics', '文件不存在'],
    ['a missing file to open', 'open', '/pics/new.png', '文件不存在'],
    ['a device to open', 'open', '/dev/null', '文件不存在'],
  ] as const)('refuses %s and stays open', async (_n, kind, typed, error) => {
    disk({ '/pics': 'dir', '/pics/old.png': 'file', '/dev': 'dir', '/dev/null': 'other', '/': 'dir' })
    const answer =
      kind === 'save'
        ? dialogs.saveFileDialog({ defaultPath: typed, filters: [] })
        : kind === 'open'
          ? dialogs.openFileDialog({ filters: [] })
          : dialogs.pickFolderDialog({ defaultPath: typed })
    if (kind === 'open') dialogs.editPathPrompt(typed)
    expect(dialogs.pathPrompt).toMatchObject({ open: true, kind, value: typed })
    await dialogs.confirmPathPrompt()
    expect(dialogs.pathPrompt).toMatchObject({ open: true, error })
    dialogs.cancelPathPrompt()
    expect(await answer).toBeNull()
  })

  it('answers a free path at once, the trimmed path the door checked', async () => {
    disk({ '/pics': 'dir' })
    const answer = dialogs.saveFileDialog({ defaultPath: ' /pics/new.png ', filters: [] })
    await dialogs.confirmPathPrompt()
    expect(await answer).toBe('/pics/new.png')
    expect(dialogs.pathPrompt.open).toBe(false)
  })

  it('opens an existing file at once and never asks to replace it', async () => {
    disk({ '/pics': 'dir', '/pics/old.png': 'file' })
    const answer = dialogs.openFileDialog({ filters: [{ name: '图片', extensions: ['png'] }] })
    expect(dialogs.pathPrompt).toMatchObject({ open: true, kind: 'open', value: '' })
    dialogs.editPathPrompt(' /pics/old.png')
    await dialogs.confirmPathPrompt()
    expect(await answer).toBe('/pics/old.png')
  })

  it('asks before replacing a file; editing the path asks again', async () => {
    disk({ '/pics': 'dir', '/pics/old.png': 'file' })
    const answer = dialogs.saveFileDialog({ defaultPath: '/pics/old.png', filters: [] })
    await dialogs.confirmPathPrompt()
    expect(dialogs.pathPrompt).toMatchObject({ open: true, replacing: true, error: '已有同名文件，点「替换」会覆盖它' })
    dialogs.editPathPrompt('/pics/old.png')
    expect(dialogs.pathPrompt.replacing).toBe(false)
    await dialogs.confirmPathPrompt()
    await dialogs.confirmPathPrompt()
    expect(await answer).toBe('/pics/old.png')
  })

  it('picks several files, one path a line; a line that is no file keeps the prompt open and names it', async () => {
    disk({ '/pics': 'dir', '/pics/a.png': 'file', '/pics/b 2.txt': 'file' })
    const answer = dialogs.openFilesDialog()
    expect(dialogs.pathPrompt).toMatchObject({ open: true, kind: 'files', value: '' })
    await dialogs.confirmPathPrompt()
    expect(dialogs.pathPrompt).toMatchObject({ open: true, error: '请填写以 / 开头的完整路径' })
    for (const [typed, error] of [
      ['/pics/a.png\n/pics', '文件不存在：/pics'],
      ['/pics/a.png\nrel.txt', '请填写以 / 开头的完整路径：rel.txt'],
    ]) {
      dialogs.editPathPrompt(typed)
      await dialogs.confirmPathPrompt()
      expect(dialogs.pathPrompt).toMatchObject({ open: true, error })
    }
    dialogs.editPathPrompt(' /pics/a.png \n\n/pics/b 2.txt\n')
    await dialogs.confirmPathPrompt()
    expect(await answer).toEqual(['/pics/a.png', '/pics/b 2.txt'])
  })

  it('a second dialog cancels the first', async () => {
    const first = dialogs.pickFolderDialog({ defaultPath: '/a' })
    const second = dialogs.pickFolderDialog({ defaultPath: '/b' })
    expect(await first).toBeNull()
    expect(dialogs.pathPrompt.value).toBe('/b')
    dialogs.cancelPathPrompt()
    expect(await second).toBeNull()
  })

  it('the host shows the prompt with the default filled in; Escape cancels it', async () => {
    disk({ '/pics': 'dir' })
    const Host = (await import('./PathPromptHost.vue')).default
    const w = mount(Host, { attachTo: document.body })
    const answer = dialogs.saveFileDialog({ defaultPath: '/pics/cat.png', filters: [] })
    await nextTick()
    await nextTick()
    const input = document.querySelector<HTMLInputElement>('#lv-path-prompt')
    expect(input?.value).toBe('/pics/cat.png')
    expect([input?.selectionStart, input?.selectionEnd]).toEqual([6, 9])
    expect(document.querySelector('[role="dialog"]')?.getAttribute('aria-label')).toBe('保存到本机')
    input?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    expect(await answer).toBeNull()

    // A folder asked for with a title carries it; the next prompt without one has its own again.
    const folder = dialogs.pickFolderDialog({ title: '选择素材存放位置' })
    await nextTick()
    expect(document.querySelector('[role="dialog"]')?.getAttribute('aria-label')).toBe('选择素材存放位置')
    dialogs.cancelPathPrompt()
    expect(await folder).toBeNull()
    const plain = dialogs.pickFolderDialog()
    await nextTick()
    expect(document.querySelector('[role="dialog"]')?.getAttribute('aria-label')).toBe('选择文件夹')
    dialogs.cancelPathPrompt()
    expect(await plain).toBeNull()
    w.unmount()
  })

  it('copies through the browser’s clipboard, or says it cannot', async () => {
    expect(dialogs.canWriteClipboardImage()).toBe(false)
    await expect(dialogs.writeClipboardPng(new Uint8Array([1]))).rejects.toBe('当前环境不能复制图片')
    const written: ClipboardItem[][] = []
    vi.stubGlobal('ClipboardItem', class {
      constructor(readonly items: Record<string, Blob>) {}
    })
    vi.stubGlobal('navigator', { clipboard: { write: async (items: ClipboardItem[]) => void written.push(items) } })
    await dialogs.writeClipboardPng(new Uint8Array([1, 2]))
    const item = written[0][0] as unknown as { items: Record<string, Blob> }
    expect(Object.keys(item.items)).toEqual(['image/png'])
    expect(item.items['image/png'].size).toBe(2)
    vi.stubGlobal('navigator', { clipboard: { write: async () => Promise.reject(new DOMException('denied')) } })
    await expect(dialogs.writeClipboardPng(new Uint8Array([1]))).rejects.toBe('浏览器没有允许写入剪贴板')
  })
})
