// The library page apart from the DOM: one model composed of the page's parts (the root
// and the status line, the lists, the file-name search, the tree panel's search, the
// sheets, the view settings, imports and drops) and the flows that join them: opening and
// refreshing folders, stars, the context menu, previews, the shortcut and window focus.
// LibraryPage.vue renders it and wires events.
import { computed, reactive } from 'vue'
import { layerOpenFrom } from '@/components/ui/layers'
import { toastError } from '@/components/ui/toast'
import { libraryFavorite, libraryReveal, libraryRoot } from './commands'
import { breadcrumbsOf, clampMenu, libraryErrorText, parentRelative } from './nodes'
import { createDrops } from './page-drops'
import { createListing } from './page-listing'
import { createRoot } from './page-root'
import { createSearch } from './page-search'
import { createSheets } from './page-sheets'
import { createTreeSearch } from './page-tree-search'
import { createView } from './page-view'
import { createTextCache } from './text-cache'
import type { LibraryNode } from './types'

export { FIRST_ENTRIES, PART_ENTRIES } from './page-listing'
export type { Phase } from './page-root'
export { SEARCH_DELAY_MS } from './page-search'
export type { Sheet } from './page-sheets'
export type { LibraryView } from './page-view'

export interface MenuState {
  x: number
  y: number
  node: LibraryNode
}

/** The preview of an entry: the image sheet, the video player or the plain file sheet. */
export interface Preview {
  kind: 'image' | 'video' | 'file'
  node: LibraryNode
}

/** What the entry pane shows. */
export type PaneCase = 'emptyRoot' | 'emptyFolder' | 'noFavorites' | 'noMatch' | 'split' | 'items'

/** Ctrl or Cmd with F (by key code or letter), without Alt or Shift. */
export function isFindShortcut(e: Pick<KeyboardEvent, 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey' | 'code' | 'key'>): boolean {
  return (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && (e.code === 'KeyF' || e.key.toLowerCase() === 'f')
}

export function createLibraryPage() {
  const s = reactive({
    /** Each increase makes the open tree nodes reload their children. */
    treeRevision: 0,
    /** Each increase re-creates the entry pane (its entrance plays again). */
    paneKey: 0,
    menu: null as MenuState | null,
    preview: null as Preview | null,
  })

  const texts = createTextCache()
  const root = createRoot({
    clearLists: () => listing.clear(),
    takeFavorites: (favorites) => (listing.state.favorites = favorites),
    openRemembered: (relative) => openLibraryFolder(relative, false, true),
    rootChosen: () => (listing.state.current = ''),
  })
  const fail = root.fail
  const listing = createListing(texts, fail)
  const search = createSearch({ listing, texts, fail, actionsOn: root.actionsOn, refresh: refreshLibraryView })
  const tree = createTreeSearch(() => listing.state.favorites, fail)
  const sheets = createSheets({ root, listing, refresh: refreshLibraryView, reloadFavorites, openFolder })
  const view = createView()
  const drops = createDrops({ root, listing, texts, refresh: refreshLibraryView, reloadFavorites })

  const crumbs = computed(() => breadcrumbsOf(listing.state.current))
  const pane = computed<PaneCase>(() => {
    const lists = listing.state
    const none = lists.folders.length + lists.files.length === 0
    if (none && !search.mode.value) return lists.current === '' ? 'emptyRoot' : 'emptyFolder'
    if (!search.mode.value) return 'items'
    const { here, elsewhere } = search.split.value
    if (here.length + elsewhere.length > 0) return 'split'
    return search.state.favoritesOnly && search.state.text.trim() === '' ? 'noFavorites' : 'noMatch'
  })

  // ---- folders ----

  /**
   * Opens a folder. A folder below the root that cannot be opened leads back to the
   * root; a failure at the root goes to the caller.
   */
  async function openLibraryFolder(folder: string, refreshTree = false, forced = false): Promise<void> {
    const q = search.state
    if (!forced && folder === listing.state.current && !search.mode.value && !q.resultsShown) {
      q.open = false
      return
    }
    search.reset()
    s.menu = null
    try {
      await listing.open(folder)
    } catch (e) {
      if (folder === '') throw e
      root.state.status = ''
      return openLibraryFolder('', refreshTree, true)
    }
    s.paneKey += 1
    if (refreshTree) s.treeRevision += 1
    root.state.phase = 'ready'
  }

  /** A folder the user asked for; a failure shows in the status line. */
  async function openFolder(folder: string, refreshTree = false, forced = false): Promise<void> {
    try {
      await openLibraryFolder(folder, refreshTree, forced)
    } catch (e) {
      fail(e)
    }
  }

  /** After every change and on window focus: what is shown, listed again. */
  async function refreshLibraryView(): Promise<void> {
    if (!root.usable()) return
    try {
      if (await search.rerun()) return
      if (await listing.reload()) {
        search.state.resultsShown = false
        s.treeRevision += 1
      }
    } catch (e) {
      fail(e)
    }
  }

  // ---- favourites ----

  async function toggleFavorite(relative: string, on: boolean): Promise<void> {
    try {
      listing.state.favorites = await libraryFavorite(relative, on)
    } catch (e) {
      toastError(libraryErrorText(e))
      return
    }
    if (search.state.favoritesOnly && search.state.text.trim() === '') {
      try {
        await search.listFavorites()
      } catch (e) {
        fail(e)
      }
    }
    if (tree.shown()) void tree.searchNow()
  }

  async function reloadFavorites(): Promise<void> {
    try {
      listing.state.favorites = (await libraryRoot()).favorites
    } catch {
      // The favourites stay as they were.
    }
  }

  /** A hit row of the tree panel: the tree comes back and the folder opens. */
  function openHit(node: LibraryNode): Promise<void> {
    tree.clear()
    return openFolder(node.relative)
  }

  // ---- entries and their menu ----

  function activate(node: LibraryNode): void {
    s.menu = null
    if (node.kind === 'folder') void openFolder(node.relative)
    else s.preview = { kind: node.kind === 'image' || node.kind === 'video' ? node.kind : 'file', node }
  }

  function pressCrumb(relative: string): Promise<void> {
    if (relative === listing.state.current && !search.mode.value) return Promise.resolve()
    return openFolder(relative, false, relative === listing.state.current)
  }

  function openMenu(at: { x: number; y: number }, node: LibraryNode, win: { width: number; height: number }): void {
    const outside = parentRelative(node.relative) !== listing.state.current
    s.menu = { ...clampMenu(at, win, outside), node }
  }

  function closeMenu(): void {
    s.menu = null
  }

  async function reveal(relative: string): Promise<void> {
    try {
      await libraryReveal(relative)
    } catch (e) {
      fail(e)
    }
  }

  /** "打开所在位置": the entry's folder, or a folder itself. */
  function openLocation(node: LibraryNode): Promise<void> {
    s.menu = null
    return openFolder(node.kind === 'folder' ? node.relative : parentRelative(node.relative), false, true)
  }

  /** A menu item that opens a sheet on its entry; the menu closes. */
  function fromMenu(start: (node: LibraryNode) => void): (node: LibraryNode) => void {
    return (node) => {
      s.menu = null
      start(node)
    }
  }

  // ---- keyboard and window focus ----

  /** Whether Ctrl/⌘+F may open the search now. */
  function findAllowed(e: Pick<KeyboardEvent, 'defaultPrevented'>): boolean {
    if (e.defaultPrevented || sheets.state.sheet !== null || s.preview !== null) return false
    // The image viewer, the image editor and the path prompt stand above the page.
    if (layerOpenFrom('lightbox')) return false
    return root.actionsOn()
  }

  /** The capture-phase key handler; answers whether the search opened (to focus it). */
  function onKeydown(e: KeyboardEvent): boolean {
    if (!isFindShortcut(e) || !findAllowed(e)) return false
    e.preventDefault()
    s.menu = null
    return search.openField()
  }

  function onWindowFocus(): void {
    if (root.state.phase === 'ready' && !root.state.busy && sheets.state.sheet === null) void refreshLibraryView()
  }

  // ---- life ----

  async function mount(): Promise<void> {
    await Promise.all([root.load(), view.load()])
  }

  function dispose(): void {
    listing.stop()
    search.stop()
    tree.stop()
    drops.stop()
    texts.stop()
  }

  return {
    state: s,
    root,
    listing,
    search,
    tree,
    sheets,
    view,
    drops,
    crumbs,
    pane,
    mount,
    dispose,
    openLibraryFolder,
    openFolder,
    refreshLibraryView,
    toggleFavorite,
    openHit,
    activate,
    pressCrumb,
    openMenu,
    closeMenu,
    reveal,
    openLocation,
    startRename: fromMenu(sheets.startRename),
    startMove: fromMenu(sheets.startMove),
    startDelete: fromMenu(sheets.startDelete),
    findAllowed,
    onKeydown,
    onWindowFocus,
  }
}

export type LibraryPageModel = ReturnType<typeof createLibraryPage>
