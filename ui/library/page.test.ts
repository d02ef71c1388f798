import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import { freshBridge } from '@/platform/testing/fresh-bridge'
// The editor's layer, as the frame has it from the start.
import { imageEditorState } from '@/files/editor-state'
import { sortLibraryNodes } from './nodes'
import type { LibraryNode, LibraryRootInfo } from './types'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

let bridge: typeof FakeBridge
let pageModule: typeof import('./page')
let layers: typeof import('@/components/ui/layers')
let toasts: typeof import('@/components/ui/testing/toast-recorder')

const ROOT = '/home/u/素材'

beforeEach(async () => {
  bridge = await freshBridge()
  pageModule = await import('./page')
  // The mocked toast module, as the page's fresh modules see it.
  toasts = (await import('@/components/ui/toast')) as unknown as typeof toasts
  toasts.resetToasts()
})

afterEach(() => {
  vi.useRealTimers()
  document.documentElement.className = ''
})

function entry(relative: string, extra: Partial<LibraryNode> = {}): LibraryNode {
  const name = relative.slice(relative.lastIndexOf('/') + 1)
  const dot = name.lastIndexOf('.')
  const ext = dot < 0 ? '' : name.slice(dot + 1)
  const kind = dot < 0 ? 'folder' : ext === 'png' ? 'image' : ext === 'mp4' ? 'video' : ext === 'md' || ext === 'txt' ? 'text' : 'other'
  return { name, relative, path: `${ROOT}/${relative}`, kind, bytes: 10, modifiedAt: 0, ...extra }
}

/**
 * A library in memory: the entries by relative path (a name without a dot is a folder),
 * with library_root, library_open_paged (and its parts), library_list, library_favorite(s)
 * and the changes answered from it. Listings come in the core's order: folders, then
 * files, favourites first in each.
 */
function library(paths: string[], info: Partial<LibraryRootInfo> = {}) {
  const entries = new Map(paths.map((p) => [p, entry(p)]))
  const lib = {
    entries,
    info: { root: ROOT, lastRelative: '', missing: false, custom: true, configured: true, favorites: [] as string[], ...info },
    add(...more: LibraryNode[]) {
      for (const n of more) entries.set(n.relative, n)
    },
  }
  const parentOf = (r: string) => (r.includes('/') ? r.slice(0, r.lastIndexOf('/')) : '')
  const listing = ({ relative }: Record<string, unknown>) => {
    const r = String(relative)
    if (r !== '' && entries.get(r)?.kind !== 'folder') throw '文件夹不存在'
    const children = [...entries.values()].filter((n) => parentOf(n.relative) === r)
    return { folders: children.filter((n) => n.kind === 'folder'), files: children.filter((n) => n.kind !== 'folder') }
  }
  const listings = new Map<number, LibraryNode[]>()
  bridge.handle('library_root', () => structuredClone(lib.info))
  bridge.handle('library_open_paged', (args) => {
    const { folders, files } = listing(args)
    const favorites = lib.info.favorites
    const ordered = [...sortLibraryNodes(folders, favorites), ...sortLibraryNodes(files, favorites)]
    listings.set(listings.size + 1, ordered)
    return {
      listing: listings.size,
      folderCount: folders.length,
      fileCount: files.length,
      favorites: favorites.filter((f) => ordered.some((n) => n.relative === f)).sort(),
      nodes: ordered.slice(0, Number(args.count)),
    }
  })
  bridge.handle('library_listing_page', ({ listing: id, offset, count }) => ({
    nodes: (listings.get(Number(id)) ?? []).slice(Number(offset), Number(offset) + Number(count)),
  }))
  bridge.handle('library_list', listing)
  bridge.handle('library_favorite', ({ relative, on }) => {
    const favs = lib.info.favorites.filter((f) => f !== relative)
    lib.info.favorites = on ? [...favs, String(relative)] : favs
    return [...lib.info.favorites]
  })
  bridge.handle('library_favorites', () => {
    const favs = lib.info.favorites.map((f) => entries.get(f)).filter((n): n is LibraryNode => n !== undefined)
    return { folders: favs.filter((n) => n.kind === 'folder'), files: favs.filter((n) => n.kind !== 'folder'), truncated: false }
  })
  bridge.handle('library_delete', ({ relative }) => {
    for (const key of [...entries.keys()]) if (key === relative || key.startsWith(`${relative}/`)) entries.delete(key)
    lib.info.favorites = lib.info.favorites.filter((f) => f !== relative && !f.startsWith(`${relative}/`))
    return null
  })
  bridge.handle('library_rename', ({ relative, name }) => {
    const from = String(relative)
    const to = parentOf(from) ? `${parentOf(from)}/${String(name).trim()}` : String(name).trim()
    for (const [key, n] of [...entries]) {
      if (key !== from && !key.startsWith(`${from}/`)) continue
      entries.delete(key)
      const moved = to + key.slice(from.length)
      entries.set(moved, { ...n, relative: moved, name: moved.slice(moved.lastIndexOf('/') + 1) })
    }
    return null
  })
  bridge.handle('library_read_text', ({ relative }) => `text of ${String(relative)}`)
  bridge.memoryStore()
  return lib
}

async function ready(paths: string[], info: Partial<LibraryRootInfo> = {}) {
  const lib = library(paths, info)
  const page = pageModule.createLibraryPage()
  await page.mount()
  return { lib, page, s: page.state, root: page.root.state, lists: page.listing.state, q: page.search.state }
}

const shown = (page: Page) => [...page.listing.state.folders, ...page.listing.state.files].map((n) => n.relative)

describe('the root and its phases', () => {
  it('starts in setup without a root; "默认位置" opens the default root', async () => {
    const lib = library(['a'], { configured: false, root: '', custom: false })
    bridge.handle('library_reset_root', () => {
      lib.info = { ...lib.info, configured: true, root: '/data/library' }
      return structuredClone(lib.info)
    })
    const page = pageModule.createLibraryPage()
    await page.mount()
    expect(page.root.state.phase).toBe('setup')
    await page.root.reset()
    expect(page.root.state).toMatchObject({ phase: 'ready', busy: false, status: '' })
    expect(page.listing.state.current).toBe('')
    expect(shown(page)).toEqual(['a'])
  })

  it('"配置位置" answered with nothing changes nothing; a refused folder shows its text as a toast too', async () => {
    library([], { configured: false, root: '' })
    bridge.handle('library_set_root', () => {
      throw '请选一个普通文件夹，不要选整盘'
    })
    const dialogs = await import('@/platform/dialogs')
    const page = pageModule.createLibraryPage()
    await page.mount()

    const cancelled = page.root.choose()
    expect(dialogs.pathPrompt).toMatchObject({ open: true, kind: 'folder', value: '', title: '选择素材存放位置' })
    dialogs.cancelPathPrompt()
    await cancelled
    expect(bridge.callsOf('library_set_root')).toEqual([])
    expect(page.root.state.phase).toBe('setup')

    bridge.handle('path_info', () => ({ path: '/', absolute: true, kind: 'dir', parentIsDir: true }))
    const chosen = page.root.choose()
    dialogs.editPathPrompt('/')
    await dialogs.confirmPathPrompt()
    await chosen
    expect(bridge.callsOf('library_set_root')).toEqual([{ path: '/' }])
    expect(page.root.state).toMatchObject({ phase: 'setup', busy: false, status: '请选一个普通文件夹，不要选整盘' })
    expect(toasts.toasts.error).toEqual(['请选一个普通文件夹，不要选整盘'])
  })

  it('names a missing root, and opens the root without a word when the remembered folder is gone', async () => {
    const missing = await ready([], { missing: true, root: '/gone/lib' })
    expect(missing.root.phase).toBe('missing')
    expect(missing.root.rootInfo?.root).toBe('/gone/lib')

    const { root, lists } = await ready(['a', 'a/p.png'], { lastRelative: 'deleted/folder' })
    expect(root).toMatchObject({ phase: 'ready', status: '' })
    expect(lists.current).toBe('')
    expect(bridge.callsOf('library_open_paged').slice(-2)).toEqual([
      { relative: 'deleted/folder', count: pageModule.FIRST_ENTRIES },
      { relative: '', count: pageModule.FIRST_ENTRIES },
    ])
  })

  it('ends in "error" with the text when the root folder cannot be opened', async () => {
    library([])
    bridge.handle('library_open_paged', () => {
      throw 'Permission denied (13)'
    })
    const page = pageModule.createLibraryPage()
    await page.mount()
    expect(page.root.state).toMatchObject({ phase: 'error', status: 'Permission denied (13)' })
  })

  it('a stored root that cannot be loaded at all ends in "error" with its reason; choosing another folder from the bar mends it', async () => {
    const lib = library(['a'])
    let refusal = '不能把应用数据目录当素材库'
    bridge.handle('library_root', () => {
      if (refusal) throw refusal
      return structuredClone(lib.info)
    })
    bridge.handle('library_set_root', ({ path }) => {
      refusal = ''
      lib.info = { ...lib.info, root: String(path) }
      return structuredClone(lib.info)
    })
    bridge.handle('path_info', ({ path }) => ({ path, absolute: true, kind: 'dir', parentIsDir: true }))
    const dialogs = await import('@/platform/dialogs')
    const page = pageModule.createLibraryPage()
    await page.mount()
    expect(page.root.state).toMatchObject({ phase: 'error', status: '不能把应用数据目录当素材库', rootInfo: null })
    expect(bridge.callsOf('library_open_paged')).toEqual([])
    const chosen = page.root.choose()
    expect(dialogs.pathPrompt).toMatchObject({ open: true, kind: 'folder', title: '选择素材存放位置' })
    dialogs.editPathPrompt('/home/u/素材')
    await dialogs.confirmPathPrompt()
    await chosen
    expect(bridge.callsOf('library_set_root')).toEqual([{ path: '/home/u/素材' }])
    expect(page.root.state).toMatchObject({ phase: 'ready', status: '' })
    expect(shown(page)).toEqual(['a'])
    expect(toasts.toasts.error).toEqual([])

    refusal = ' '
    await page.root.load()
    expect(page.root.state).toMatchObject({ phase: 'error', status: '没有完成' })
  })
})

describe('the file-name search', () => {
  it('sends one search 180 ms after the last of two quick keys', async () => {
    vi.useFakeTimers()
    const { page, q } = await ready(['a.png'])
    bridge.handle('library_search', ({ query }) => ({ folders: [], files: [entry(`x/${String(query)}.png`)], truncated: true }))
    page.search.setText('a')
    await vi.advanceTimersByTimeAsync(100)
    page.search.setText('ab')
    await vi.advanceTimersByTimeAsync(179)
    expect(bridge.callsOf('library_search')).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(bridge.callsOf('library_search')).toEqual([{ relative: '', query: 'ab' }])
    expect(q).toMatchObject({ resultsShown: true, truncated: true })
    expect(shown(page)).toEqual(['x/ab.png'])
  })

  it('drops a slow answer that a newer text overtook', async () => {
    vi.useFakeTimers()
    const { page } = await ready([])
    const answers = new Map<string, (v: unknown) => void>()
    bridge.handle('library_search', ({ query }) => new Promise((res) => answers.set(String(query), res)))
    page.search.setText('a')
    await vi.advanceTimersByTimeAsync(180)
    page.search.setText('ab')
    await vi.advanceTimersByTimeAsync(180)
    answers.get('ab')?.({ folders: [], files: [entry('ab.png')], truncated: false })
    await flushPromises()
    answers.get('a')?.({ folders: [], files: [entry('a.png')], truncated: true })
    await flushPromises()
    expect(shown(page)).toEqual(['ab.png'])
    expect(page.search.state.truncated).toBe(false)
  })

  it('clearing the text ends the search at once and lists the open folder again', async () => {
    vi.useFakeTimers()
    const { page, q } = await ready(['a.png'])
    bridge.handle('library_search', () => ({ folders: [], files: [entry('q/z.png')], truncated: false }))
    expect(page.search.openField()).toBe(true)
    page.search.setText('z')
    await vi.advanceTimersByTimeAsync(180)
    expect(page.pane.value).toBe('split')
    page.search.end()
    await flushPromises()
    expect(q).toMatchObject({ text: '', open: false, resultsShown: false })
    expect(shown(page)).toEqual(['a.png'])
    expect(bridge.callsOf('library_search')).toHaveLength(1)
  })
})

describe('Ctrl/⌘+F', () => {
  const key = (init: KeyboardEventInit) => new KeyboardEvent('keydown', { cancelable: true, ...init })

  it.each([
    ['Ctrl+F', { ctrlKey: true, key: 'f', code: 'KeyF' }, true],
    ['⌘F', { metaKey: true, key: 'f', code: 'KeyF' }, true],
    ['Ctrl with the letter of another layout', { ctrlKey: true, key: 'F', code: 'KeyU' }, true],
    ['Ctrl with the F key of another layout', { ctrlKey: true, key: 'а', code: 'KeyF' }, true],
    ['Ctrl+Shift+F', { ctrlKey: true, shiftKey: true, key: 'F', code: 'KeyF' }, false],
    ['Ctrl+Alt+F', { ctrlKey: true, altKey: true, key: 'f', code: 'KeyF' }, false],
    ['F alone', { key: 'f', code: 'KeyF' }, false],
    ['Ctrl+G', { ctrlKey: true, key: 'g', code: 'KeyG' }, false],
  ])('%s', (_n, init, want) => {
    expect(pageModule.isFindShortcut(key(init))).toBe(want)
  })

  it.each([
    ['opens the search on a ready page', () => {}, true],
    ['not while the rename sheet is open', (p: Page) => p.startRename(entry('a.png')), false],
    ['not while a preview is open', (p: Page) => p.activate(entry('a.png')), false],
    ['not while busy', (p: Page) => (p.root.state.busy = true), false],
    ['not before the page is ready', (p: Page) => (p.root.state.phase = 'setup'), false],
    ['not while the image editor is open', () => ((imageEditorState.open = true), () => (imageEditorState.open = false)), false],
    ['not while the image viewer is open', () => layers.registerLayer({ level: 'lightbox' }, () => true), false],
  ])('%s', async (_n, arrange: (p: Page) => unknown, opens) => {
    const { page, s, q } = await ready(['a.png'])
    layers = await import('@/components/ui/layers')
    const undo = arrange(page)
    onTestFinished(() => (typeof undo === 'function' ? undo() : undefined))
    s.menu = { x: 1, y: 1, node: entry('a.png') }
    const e = key({ ctrlKey: true, key: 'f', code: 'KeyF' })
    expect(page.onKeydown(e)).toBe(opens)
    expect(e.defaultPrevented).toBe(opens)
    expect(q.open).toBe(opens)
    expect(s.menu === null).toBe(opens)
  })

  it('leaves a key press that was already handled alone', async () => {
    const { page } = await ready([])
    const e = key({ ctrlKey: true, key: 'f', code: 'KeyF' })
    e.preventDefault()
    expect(page.onKeydown(e)).toBe(false)
  })
})

type Page = import('./page').LibraryPageModel

describe('favourites', () => {
  it('lists only favourites, split by the open folder, and says so when there are none', async () => {
    const { page, lists, lib } = await ready(['a', 'a/x.png', 'b.md'])
    page.search.toggleFavoritesOnly()
    await flushPromises()
    expect(page.pane.value).toBe('noFavorites')
    await page.toggleFavorite('a/x.png', true)
    await page.toggleFavorite('b.md', true)
    expect(lib.info.favorites).toEqual(['a/x.png', 'b.md'])
    expect(lists.favorites).toEqual(['a/x.png', 'b.md'])
    expect(page.search.split.value.here.map((n) => n.relative)).toEqual(['b.md'])
    expect(page.search.split.value.elsewhere.map((n) => n.relative)).toEqual(['a/x.png'])
    expect(bridge.callsOf('library_read_text')).toEqual([{ relative: 'b.md' }])
  })

  it('shows a failed star as an error toast, not in the status line', async () => {
    const { page, root } = await ready(['a.png'])
    bridge.handle('library_favorite', () => {
      throw '收藏最多 200 个'
    })
    await page.toggleFavorite('a.png', true)
    expect(toasts.toasts.error).toEqual(['收藏最多 200 个'])
    expect(root.status).toBe('')
  })

  it('the tree panel lists favourite folders at once and searches folders after 180 ms', async () => {
    vi.useFakeTimers()
    const { page, lists } = await ready(['b', 'a', 'a/c'], { favorites: ['a/c', 'b'] })
    const t = page.tree.state
    page.tree.toggleFavoritesOnly()
    expect(t.searching).toBe(true)
    await flushPromises()
    // Ordered by name ("b" before "c"), both being favourites.
    expect(t.hits.map((n) => n.relative)).toEqual(['b', 'a/c'])
    bridge.handle('library_search', () => ({ folders: [entry('a'), entry('a/c'), entry('b')], files: [entry('a/c.png')], truncated: false }))
    page.tree.setText('c')
    await vi.advanceTimersByTimeAsync(180)
    // Only the favourite folders among the hits while the star is on.
    expect(t.hits.map((n) => n.relative)).toEqual(['b', 'a/c'])
    await page.openHit(entry('a/c'))
    expect(t).toMatchObject({ text: '', favoritesOnly: false })
    expect(lists.current).toBe('a/c')
  })
})

describe('entries', () => {
  it.each([
    ['an image', 'a.png', 'image'],
    ['a video', 'a.mp4', 'video'],
    ['a text', 'a.md', 'file'],
    ['any other file', 'a.zip', 'file'],
  ])('activating %s opens its preview and closes the menu', async (_n, name, kind) => {
    const { page, s } = await ready([name])
    s.menu = { x: 1, y: 1, node: entry(name) }
    page.activate(entry(name))
    expect(s.preview).toEqual({ kind, node: entry(name) })
    expect(s.menu).toBeNull()
  })

  it('activating a folder opens it without a preview', async () => {
    const { page, s, lists } = await ready(['a', 'a/x.png'])
    page.activate(entry('a'))
    await flushPromises()
    expect(lists.current).toBe('a')
    expect(s.preview).toBeNull()
  })
})

describe('changes', () => {
  it('deleting a folder above the open one opens its parent', async () => {
    const { page, s, root, lists } = await ready(['a', 'a/b', 'a/b/c', 'a/b/c/x.png'])
    await page.openFolder('a/b/c')
    const revision = s.treeRevision
    page.startDelete(entry('a/b'))
    await page.sheets.submit()
    expect(lists.current).toBe('a')
    expect(page.sheets.state.sheet).toBeNull()
    expect(root).toMatchObject({ busy: false, status: '' })
    expect(s.treeRevision).toBe(revision + 1)
    expect(bridge.callsOf('library_root').length).toBeGreaterThan(1)
  })

  it('a failed command keeps its sheet open and shows its text', async () => {
    const { page, root } = await ready(['a'])
    bridge.handle('library_mkdir', () => {
      throw '这里已经有同名文件'
    })
    page.sheets.startNewFolder()
    expect(page.sheets.state.sheet).toEqual({ kind: 'newFolder', name: '新建文件夹' })
    await page.sheets.submit()
    expect(page.sheets.state).toMatchObject({ sheet: { kind: 'newFolder' }, error: '这里已经有同名文件' })
    expect(root).toMatchObject({ busy: false, status: '这里已经有同名文件' })
  })

  it('renaming the open folder’s parent follows the open folder to its new place', async () => {
    const { page, root, lists } = await ready(['a', 'a/b', 'a/b/x.png'])
    await page.openFolder('a/b')
    page.startRename(entry('a'))
    const sheet = page.sheets.state.sheet
    if (sheet?.kind === 'rename') sheet.name = ' z '
    await page.sheets.submit()
    expect(lists.current).toBe('z/b')
    expect(root.status).toBe('')
    expect(page.sheets.state.sheet).toBeNull()
    expect(shown(page)).toEqual(['z/b/x.png'])
  })

  it('refreshes on window focus only when ready, not busy and without an open sheet', async () => {
    const { page, lib } = await ready(['a.png'])
    lib.add(entry('new.png'))
    page.startMove(entry('a.png'))
    page.onWindowFocus()
    await flushPromises()
    expect(shown(page)).toEqual(['a.png'])
    page.sheets.close()
    page.onWindowFocus()
    await flushPromises()
    expect(shown(page)).toEqual(['a.png', 'new.png'])
  })
})

describe('a folder listed in parts', () => {
  const total = 400 + 5000 + 7
  const names = Array.from({ length: total }, (_, i) => `f-${String(i).padStart(5, '0')}.png`)

  /** A library of `names` and a folder; each part of the listing waits until the test lets it go. */
  async function heldParts(favorites: string[] = []) {
    const lib = library(['sub', ...names], { favorites })
    const parts: (() => void)[] = []
    bridge.handle('library_listing_page', (args) => {
      const nodes = [...lib.entries.values()]
      const all = [
        ...sortLibraryNodes(nodes.filter((n) => n.kind === 'folder'), favorites),
        ...sortLibraryNodes(nodes.filter((n) => n.kind !== 'folder'), favorites),
      ]
      const at = Number(args.offset)
      return new Promise((resolve) => parts.push(() => resolve({ nodes: all.slice(at, at + Number(args.count)) })))
    })
    const page = pageModule.createLibraryPage()
    await page.mount()
    const next = async () => {
      parts.shift()?.()
      await flushPromises()
    }
    return { lib, page, lists: page.listing.state, next }
  }

  it('has the sizes the tests assume', () => {
    expect([pageModule.FIRST_ENTRIES, pageModule.PART_ENTRIES]).toEqual([400, 5000])
  })

  it('shows its first entries at once and the others as their parts come, in the order shown', async () => {
    const { page, lists, next } = await heldParts([names[total - 1]])
    const items = page.listing.items
    // The favourite comes first though its name is last.
    expect(items.value.length).toBe(400)
    expect(items.value.slice(0, 3).map((n) => n.relative)).toEqual(['sub', names[total - 1], names[0]])
    expect(lists.loadingRest).toBe(true)
    await next()
    expect(items.value.length).toBe(5400)
    await next()
    expect(lists.loadingRest).toBe(false)
    expect(bridge.callsOf('library_listing_page').map((a) => [a.offset, a.count])).toEqual([
      [400, 5000],
      [5400, 5000],
    ])
    const whole = () => ['sub', ...sortLibraryNodes(names.map((n) => entry(n)), lists.favorites).map((n) => n.relative)]
    expect(items.value.map((n) => n.relative)).toEqual(whole())

    // Stars move entries without listing the folder again.
    const listings = bridge.callsOf('library_open_paged').length
    await page.toggleFavorite(names[3000], true)
    await page.toggleFavorite(names[total - 1], false)
    expect(items.value.map((n) => n.relative)).toEqual(whole())
    expect(items.value[1].relative).toBe(names[3000])
    expect(bridge.callsOf('library_open_paged').length).toBe(listings)
  })

  it('parts of an older listing never join a search answer or a newer folder', async () => {
    const { page, lists, next } = await heldParts()
    bridge.handle('library_search', () => ({ folders: [], files: [entry('x/found.png')], truncated: false }))
    page.search.setText('found')
    await new Promise((resolve) => setTimeout(resolve, pageModule.SEARCH_DELAY_MS + 50))
    await next()
    expect(shown(page)).toEqual(['x/found.png'])
    expect(lists.loadingRest).toBe(false)

    // Opening another folder stops the parts of the one before.
    await page.openFolder('')
    await page.openFolder('sub')
    await next()
    expect(lists.current).toBe('sub')
    expect(shown(page)).toEqual([])
  })

  it('a refresh keeps what is shown until the whole new listing is in', async () => {
    const { page, lists, lib, next } = await heldParts()
    await next()
    await next()
    const before = shown(page)
    lib.add(entry('zz-new.png'))
    page.onWindowFocus()
    await flushPromises()
    expect(bridge.callsOf('library_open_paged').at(-1)).toEqual({ relative: '', count: 5000 })
    expect(shown(page)).toEqual(before)
    expect(lists.loadingRest).toBe(false)
    await next()
    expect(shown(page)).toEqual([...before, 'zz-new.png'])
  })
})

describe('drops and drags', () => {
  function dropData(init: { files?: File[]; media?: unknown; text?: string }): DataTransfer {
    const data = new Map<string, string>()
    if (init.media) data.set('application/x-lumavesta-media', JSON.stringify(init.media))
    if (init.text) data.set('text/plain', init.text)
    return { files: init.files ?? [], getData: (t: string) => data.get(t) ?? '' } as unknown as DataTransfer
  }

  it('moves a library entry dropped on another folder and keeps the favourites in step', async () => {
    const { page } = await ready(['a', 'b', 'a/p.png'])
    bridge.handle('library_move', () => null)
    const drag = { dataTransfer: null, shiftKey: false, preventDefault() {} } as unknown as DragEvent
    page.drops.dragStart(drag, entry('a/p.png'))
    const rootCalls = bridge.callsOf('library_root').length
    await page.drops.dropOn('b', dropData({}))
    expect(bridge.callsOf('library_move')).toEqual([{ relative: 'a/p.png', dest: 'b' }])
    expect(bridge.callsOf('library_root').length).toBe(rootCalls + 1)
    // The same drag dropped where it lies does nothing.
    page.drops.dragStart(drag, entry('a/p.png'))
    await page.drops.dropOn('a', dropData({}))
    expect(bridge.callsOf('library_move')).toHaveLength(1)
  })

  it('turns dropped plain text into 文本.txt, and a second one fails with the core’s text', async () => {
    const { page, root } = await ready([])
    let taken = false
    bridge.handle('library_import', () => {
      if (taken) throw '这里已经有同名文件'
      taken = true
      return {}
    })
    await page.drops.dropOn('', dropData({ text: '  第一段  ' }))
    expect(bridge.callsOf('library_import')).toEqual([{ relative: '', fileName: '文本.txt', bytesBase64: btoa(unescape(encodeURIComponent('第一段'))), srcPath: null }])
    expect(root.status).toBe('')
    await page.drops.dropOn('', dropData({ text: 'again' }))
    expect(root.status).toBe('这里已经有同名文件')
  })

  it('ignores a path that another application put on a drop, and prefers dropped files to their text', async () => {
    const { page } = await ready([])
    bridge.handle('library_import', () => ({}))
    await page.drops.dropOn('', dropData({ media: { source: 'shelf', kind: 'image', name: 'x.png', path: '/etc/passwd' } }))
    expect(bridge.callsOf('library_import')).toEqual([])
    const file = new File(['hi'], 'f.txt')
    await page.drops.dropOn('', dropData({ files: [file], text: 'file:///home/u/f.txt' }))
    expect(bridge.callsOf('library_import').map((a) => a.fileName)).toEqual(['f.txt'])
    expect(page.drops.state.progress).toBeNull()
  })

  it('ignores drops while an import runs', async () => {
    const { page, root } = await ready([])
    let finish!: () => void
    bridge.handle('library_import', () => new Promise((res) => (finish = () => res({}))))
    const picking = page.drops.pickFiles([new File(['a'], 'a.txt')])
    await vi.waitFor(() => expect(bridge.callsOf('library_import')).toHaveLength(1))
    expect(page.drops.state.progress).toMatchObject({ name: 'a.txt', index: 0, total: 1 })
    expect(root.busy).toBe(true)
    await page.drops.dropOn('', dropData({ text: 'later' }))
    expect(bridge.callsOf('library_import')).toHaveLength(1)
    finish()
    await picking
    expect(page.drops.state.progress).toBeNull()
    expect(root).toMatchObject({ busy: false, status: '' })
  })

  it('reads small texts ahead for drags; a failed read is dragged without text', async () => {
    const big = entry('big.md', { bytes: 256 * 1024 + 1 })
    const { page, lib } = await ready([])
    lib.add(entry('ok.md'), entry('bad.txt'), big, entry('p.png'))
    bridge.handle('library_read_text', ({ relative }) => {
      if (relative === 'bad.txt') throw '文本太长'
      return `text of ${String(relative)}`
    })
    await page.refreshLibraryView()
    await flushPromises()
    expect(bridge.callsOf('library_read_text').map((a) => a.relative).sort()).toEqual(['bad.txt', 'ok.md'])

    const payloads: Record<string, string>[] = []
    const dragOf = () => {
      const data: Record<string, string> = {}
      payloads.push(data)
      return { shiftKey: false, preventDefault() {}, dataTransfer: { setData: (t: string, v: string) => (data[t] = v) } } as unknown as DragEvent
    }
    page.drops.dragStart(dragOf(), entry('ok.md'))
    page.drops.dragStart(dragOf(), entry('bad.txt'))
    page.drops.dragStart(dragOf(), big)
    expect(JSON.parse(payloads[0]['application/x-lumavesta-media'])).toEqual({
      source: 'library',
      kind: 'text',
      name: 'ok.md',
      path: `${ROOT}/ok.md`,
      mimeType: 'text/plain',
      text: 'text of ok.md',
    })
    expect(payloads[0]['text/plain']).toBe('text of ok.md')
    expect(payloads[0]['application/x-lumavesta-kind-text']).toBe('1')
    expect(JSON.parse(payloads[1]['application/x-lumavesta-media']).text).toBeUndefined()
    expect(JSON.parse(payloads[2]['application/x-lumavesta-media']).text).toBeUndefined()

    page.drops.primeText(big)
    await flushPromises()
    page.drops.dragStart(dragOf(), big)
    expect(JSON.parse(payloads[3]['application/x-lumavesta-media']).text).toBe('text of big.md')

    const refused = { preventDefault: vi.fn(), dataTransfer: null } as unknown as DragEvent
    page.drops.dragStart(refused, entry('a'))
    expect(refused.preventDefault).toHaveBeenCalled()
  })
})

describe('view settings', () => {
  it('reads them at mount and stores a chosen tile with the grid', async () => {
    const lib = library([])
    const files = bridge.memoryStore({ 'appearance.json': { theme: 'dark', libraryView: 'list', libraryTile: 'xl', librarySearchElsewhere: false } })
    void lib
    const page = pageModule.createLibraryPage()
    await page.mount()
    const view = page.view
    expect(view.state).toMatchObject({ view: 'list', tile: 'xl', searchElsewhere: false })
    expect(view.tileWidth.value).toBe(220)

    view.state.previewTile = 'l'
    expect([view.gridShown.value, view.tileWidth.value]).toEqual([true, 160])
    view.setTile('s')
    await flushPromises()
    expect(view.state).toMatchObject({ view: 'grid', tile: 's', previewTile: null })
    expect(files.get('appearance.json')).toMatchObject({ theme: 'dark', libraryView: 'grid', libraryTile: 's', librarySearchElsewhere: false })

    page.view.setSearchElsewhere(true)
    await flushPromises()
    expect(files.get('appearance.json')).toMatchObject({ libraryView: 'grid', librarySearchElsewhere: true })
  })
})
