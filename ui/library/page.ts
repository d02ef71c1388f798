// The library page's state and flows, apart from the DOM: the root and its phases,
// opening and refreshing folders, the two searches, favourites, the sheets' commands,
// the view settings, imports and drops. LibraryPage.vue renders it and wires events.
import { computed, markRaw, reactive } from 'vue'
import { toastError } from '@/components/ui/toast'
import { layerOpenFrom } from '@/components/ui/layers'
import { clearCurrentDragPayload, externalTextPayload, readMediaDragData, reportShelfCopy, setMediaDragData, type MediaDragPayload } from '@/files/drag'
import { isImageEditorOpen } from '@/files/editor-state'
import { libraryTilePx, loadAppearance, updateAppearance, type AppearanceSettings, type LibraryTile } from '@/platform/appearance'
import { bytesToBase64 } from '@/platform/base64'
import { pathPromptOpen, pickFolderDialog } from '@/platform/dialogs'
import {
  libraryDelete,
  libraryFavorite,
  libraryFavorites,
  libraryImport,
  libraryListingPage,
  libraryMkdir,
  libraryMove,
  libraryOpenPaged,
  libraryRename,
  libraryResetRoot,
  libraryReveal,
  libraryRoot,
  librarySearch,
  librarySetRoot,
} from './commands'
import { dropPlanOf, importLibraryFiles, type ImportFile, type ImportProgress } from './import'
import {
  breadcrumbsOf,
  clampMenu,
  favoritesFirst,
  isAtOrBelow,
  isDraggable,
  libraryErrorText,
  mimeOfEntry,
  parentRelative,
  sortLibraryNodes,
  splitResults,
} from './nodes'
import { createTextCache } from './text-cache'
import { libraryTexts } from './texts'
import type { LibraryList, LibraryNode, LibraryPaged, LibraryRootInfo, LibrarySearch } from './types'

export type Phase = 'loading' | 'setup' | 'missing' | 'ready' | 'error'
export type LibraryView = AppearanceSettings['libraryView']

/** Typing waits this long after the last key before a search is sent. */
export const SEARCH_DELAY_MS = 180

/** Entries in the first answer to opening a folder: more than a screen of the smallest tiles. */
export const FIRST_ENTRIES = 400
/** Entries in each later part of a folder's listing. */
export const PART_ENTRIES = 5000

export interface MenuState {
  x: number
  y: number
  node: LibraryNode
}

/** Ctrl or Cmd with F (by key code or letter), without Alt or Shift. */
export function isFindShortcut(e: Pick<KeyboardEvent, 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey' | 'code' | 'key'>): boolean {
  return (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && (e.code === 'KeyF' || e.key.toLowerCase() === 'f')
}

export function createLibraryPage() {
  const s = reactive({
    phase: 'loading' as Phase,
    rootInfo: null as LibraryRootInfo | null,
    current: '',
    folders: [] as LibraryNode[],
    files: [] as LibraryNode[],
    /**
     * With a folder's listing, the favourites the core ordered it by (the lists are
     * then in the order shown, only stars changed since move); null while the lists
     * hold search or favourites results, which the page orders itself.
     */
    listedFavorites: null as string[] | null,
    /** Later parts of the open folder's listing are still coming. */
    loadingRest: false,
    favorites: [] as string[],
    searchText: '',
    searchOpen: false,
    resultsShown: false,
    truncated: false,
    favoritesOnly: false,
    treeSearchText: '',
    treeHits: [] as LibraryNode[],
    treeSearching: false,
    treeFavoritesOnly: false,
    treeRevision: 0,
    paneKey: 0,
    status: '',
    busy: false,
    view: 'list' as LibraryView,
    tile: 'm' as LibraryTile,
    searchElsewhere: true,
    previewTile: null as LibraryTile | null,
    menu: null as MenuState | null,
    newFolderOpen: false,
    newFolderName: libraryTexts.newFolderName as string,
    renameTarget: null as LibraryNode | null,
    renameText: '',
    moveTarget: null as LibraryNode | null,
    moveDest: '',
    deleteTarget: null as LibraryNode | null,
    /** The failure of the open sheet's command, shown inside it too. */
    sheetError: '',
    imageNode: null as LibraryNode | null,
    videoNode: null as LibraryNode | null,
    fileNode: null as LibraryNode | null,
    progress: null as ImportProgress | null,
  })

  const texts = createTextCache()
  let searchTimer: ReturnType<typeof setTimeout> | undefined
  let treeTimer: ReturnType<typeof setTimeout> | undefined
  let importAbort: AbortController | null = null
  let disposed = false

  // ---- derived ----
  const searchMode = computed(() => s.searchText.trim() !== '' || s.favoritesOnly)
  const gridShown = computed(() => s.view === 'grid' || s.previewTile !== null)
  const tileWidth = computed(() => libraryTilePx(s.previewTile ?? s.tile))
  const crumbs = computed(() => breadcrumbsOf(s.current))
  const items = computed(() => {
    if (s.listedFavorites === null) {
      return [...sortLibraryNodes(s.folders, s.favorites), ...sortLibraryNodes(s.files, s.favorites)]
    }
    const before = new Set(s.listedFavorites)
    const now = new Set(s.favorites)
    return [...favoritesFirst(s.folders, before, now), ...favoritesFirst(s.files, before, now)]
  })
  const split = computed(() => {
    if (s.listedFavorites === null) return splitResults([...s.folders, ...s.files], s.current, s.favorites, s.favoritesOnly)
    // A folder's listing is in the order shown already: only split it.
    const fav = new Set(s.favorites)
    const shown = s.favoritesOnly ? items.value.filter((n) => fav.has(n.relative)) : items.value
    return {
      here: shown.filter((n) => parentRelative(n.relative) === s.current),
      elsewhere: shown.filter((n) => parentRelative(n.relative) !== s.current),
    }
  })
  const sheetOpen = computed(
    () => s.newFolderOpen || s.renameTarget !== null || s.moveTarget !== null || s.deleteTarget !== null,
  )
  const previewOpen = computed(() => s.imageNode !== null || s.videoNode !== null || s.fileNode !== null)
  /** What the entry pane shows. */
  const pane = computed<'emptyRoot' | 'emptyFolder' | 'noFavorites' | 'noMatch' | 'split' | 'items'>(() => {
    const none = s.folders.length + s.files.length === 0
    if (none && !searchMode.value) return s.current === '' ? 'emptyRoot' : 'emptyFolder'
    if (!searchMode.value) return 'items'
    if (split.value.here.length + split.value.elsewhere.length > 0) return 'split'
    return s.favoritesOnly && s.searchText.trim() === '' ? 'noFavorites' : 'noMatch'
  })

  function fail(e: unknown): void {
    s.status = libraryErrorText(e)
  }

  // Each folder listing or search taken ends the loading of an older listing's parts.
  let listingRun = 0

  // Listings can hold tens of thousands of entries that are never changed in place: kept
  // raw, they are not wrapped entry by entry each time they are sorted or shown.
  function takeList(list: LibraryList): void {
    listingRun += 1
    s.folders = markRaw(list.folders)
    s.files = markRaw(list.files)
    s.listedFavorites = null
    s.loadingRest = false
  }

  function clearLists(): void {
    takeList({ folders: [], files: [] })
  }

  /** Nodes of a listing's parts, in their order, as folders and the rest. */
  function grouped(nodes: readonly LibraryNode[]): LibraryList {
    return { folders: nodes.filter((n) => n.kind === 'folder'), files: nodes.filter((n) => n.kind !== 'folder') }
  }

  function takeListing(opened: LibraryPaged, nodes: readonly LibraryNode[]): void {
    const list = grouped(nodes)
    s.folders = markRaw(list.folders)
    s.files = markRaw(list.files)
    s.listedFavorites = opened.favorites
    texts.readAhead(list.files)
  }

  /** The parts of a listing from `from` on; stops when a newer listing or search was taken. */
  async function* partsOf(opened: LibraryPaged, from: number, run: number): AsyncGenerator<LibraryNode[]> {
    for (let at = from; at < opened.folderCount + opened.fileCount; at += PART_ENTRIES) {
      const nodes = await libraryListingPage(opened.listing, at, PART_ENTRIES)
      if (run !== listingRun) return
      yield nodes
    }
  }

  /** After an opening shows its first entries, the others join the lists part by part. */
  async function loadRest(opened: LibraryPaged, run: number): Promise<void> {
    if (FIRST_ENTRIES >= opened.folderCount + opened.fileCount) return
    s.loadingRest = true
    try {
      for await (const nodes of partsOf(opened, FIRST_ENTRIES, run)) {
        const more = grouped(nodes)
        s.folders = markRaw(s.folders.concat(more.folders))
        s.files = markRaw(s.files.concat(more.files))
        texts.readAhead(more.files)
      }
    } catch (e) {
      if (run === listingRun) fail(e)
    } finally {
      if (run === listingRun) s.loadingRest = false
    }
  }

  function clearSearchTimer(): void {
    if (searchTimer !== undefined) clearTimeout(searchTimer)
    searchTimer = undefined
  }

  function clearTreeTimer(): void {
    if (treeTimer !== undefined) clearTimeout(treeTimer)
    treeTimer = undefined
  }

  // ---- root ----

  async function loadRoot(): Promise<void> {
    s.status = ''
    s.phase = 'loading'
    try {
      const info = await libraryRoot()
      s.rootInfo = info
      s.favorites = info.favorites
      if (!info.configured || info.missing) {
        s.phase = info.configured ? 'missing' : 'setup'
        clearLists()
        return
      }
      await openLibraryFolder(info.lastRelative, false, true)
      s.phase = 'ready'
    } catch (e) {
      fail(e)
      s.phase = 'error'
    }
  }

  /** Where the page draws no status line, a failed root choice also shows as a toast. */
  function rootFailed(e: unknown): void {
    fail(e)
    if (s.phase === 'setup' || s.phase === 'missing') toastError(s.status)
  }

  async function withRoot(change: () => Promise<LibraryRootInfo>): Promise<void> {
    s.busy = true
    try {
      s.rootInfo = await change()
      s.current = ''
      s.status = ''
      await loadRoot()
    } catch (e) {
      rootFailed(e)
    } finally {
      s.busy = false
    }
  }

  async function chooseRoot(): Promise<void> {
    if (s.busy || s.phase === 'loading') return
    const configured = s.rootInfo?.configured === true
    let path: string | null
    try {
      path = await pickFolderDialog({
        defaultPath: configured ? s.rootInfo?.root : '',
        title: configured ? libraryTexts.changeRootTitle : libraryTexts.pickRootTitle,
      })
    } catch (e) {
      rootFailed(e)
      return
    }
    if (!path) return
    await withRoot(() => librarySetRoot(path))
  }

  function resetRoot(): Promise<void> {
    if (s.busy) return Promise.resolve()
    return withRoot(libraryResetRoot)
  }

  // ---- folders ----

  /**
   * Opens a folder. A folder below the root that cannot be opened leads back to the
   * root; a failure at the root goes to the caller.
   */
  async function openLibraryFolder(folder: string, refreshTree = false, forced = false): Promise<void> {
    if (!forced && folder === s.current && s.searchText.trim() === '' && !s.resultsShown && !s.favoritesOnly) {
      s.searchOpen = false
      return
    }
    clearSearchTimer()
    s.searchText = ''
    s.favoritesOnly = false
    s.searchOpen = false
    s.resultsShown = false
    s.truncated = false
    s.menu = null
    let opened: LibraryPaged
    try {
      opened = await libraryOpenPaged(folder, FIRST_ENTRIES)
    } catch (e) {
      if (folder === '') throw e
      s.status = ''
      return openLibraryFolder('', refreshTree, true)
    }
    const run = ++listingRun
    s.current = folder
    takeListing(opened, opened.nodes)
    s.loadingRest = false
    s.paneKey += 1
    if (refreshTree) s.treeRevision += 1
    s.phase = 'ready'
    void loadRest(opened, run)
  }

  /** A folder the user asked for; a failure shows in the status line. */
  async function openFolder(folder: string, refreshTree = false, forced = false): Promise<void> {
    try {
      await openLibraryFolder(folder, refreshTree, forced)
    } catch (e) {
      fail(e)
    }
  }

  async function refreshLibraryView(): Promise<void> {
    const info = s.rootInfo
    if (!info || !info.configured || info.missing) return
    let run = listingRun
    try {
      if (s.searchText.trim() !== '') await runSearch()
      else if (s.favoritesOnly) await listFavorites()
      else {
        // The lists change once, when the whole listing is in: what is shown keeps its place.
        run = ++listingRun
        const opened = await libraryOpenPaged(s.current, PART_ENTRIES)
        let nodes = opened.nodes
        for await (const more of partsOf(opened, PART_ENTRIES, run)) nodes = nodes.concat(more)
        if (run !== listingRun) return
        takeListing(opened, nodes)
        s.loadingRest = false
        s.resultsShown = false
        s.treeRevision += 1
      }
    } catch (e) {
      if (run === listingRun) s.loadingRest = false
      fail(e)
    }
  }

  // ---- file-name search ----

  async function runSearch(): Promise<void> {
    const query = s.searchText.trim()
    if (!query) return
    let found: LibrarySearch
    try {
      found = await librarySearch(query)
    } catch (e) {
      if (s.searchText.trim() === query) fail(e)
      return
    }
    // A slower answer to an older text is dropped.
    if (s.searchText.trim() !== query) return
    takeList(found)
    s.truncated = found.truncated
    s.resultsShown = true
  }

  function setSearchText(text: string): void {
    s.searchText = text
    clearSearchTimer()
    if (text.trim() === '') {
      s.resultsShown = false
      s.truncated = false
      void refreshLibraryView()
      return
    }
    searchTimer = setTimeout(() => {
      searchTimer = undefined
      void runSearch()
    }, SEARCH_DELAY_MS)
  }

  /** The search button or the shortcut; answers whether the field opened (to focus it). */
  function openSearch(): boolean {
    if (s.busy || s.phase !== 'ready') return false
    s.searchOpen = true
    return true
  }

  /** Escape or "清除": the search ends at once and the field collapses. */
  function endSearch(): void {
    if (s.searchText !== '') setSearchText('')
    s.searchOpen = false
  }

  function searchBlurred(): void {
    if (s.searchText.trim() === '') s.searchOpen = false
  }

  // ---- favourites ----

  async function listFavorites(): Promise<void> {
    const found = await libraryFavorites()
    takeList(found)
    s.favorites = [...found.folders, ...found.files].map((n) => n.relative)
    s.resultsShown = true
    s.truncated = false
    texts.readAhead(found.files)
  }

  function toggleFavoritesOnly(): void {
    if (s.busy || s.phase !== 'ready') return
    s.favoritesOnly = !s.favoritesOnly
    if (s.searchText.trim() === '') void refreshLibraryView()
  }

  async function toggleFavorite(relative: string, on: boolean): Promise<void> {
    try {
      s.favorites = await libraryFavorite(relative, on)
    } catch (e) {
      toastError(libraryErrorText(e))
      return
    }
    if (s.favoritesOnly && s.searchText.trim() === '') {
      try {
        await listFavorites()
      } catch (e) {
        fail(e)
      }
    }
    if (s.treeFavoritesOnly || s.treeSearchText.trim() !== '') void treeSearchNow()
  }

  /** After a rename, move or delete the core has rewritten the favourites. */
  async function reloadFavorites(): Promise<void> {
    try {
      s.favorites = (await libraryRoot()).favorites
    } catch {
      // The favourites stay as they were.
    }
  }

  // ---- the tree panel's folder search ----

  async function treeSearchNow(): Promise<void> {
    clearTreeTimer()
    const query = s.treeSearchText.trim()
    const favoritesOnly = s.treeFavoritesOnly
    const stale = () => s.treeSearchText.trim() !== query || s.treeFavoritesOnly !== favoritesOnly
    if (!query && !favoritesOnly) {
      s.treeHits = []
      s.treeSearching = false
      return
    }
    s.treeSearching = true
    try {
      const found = query ? await librarySearch(query) : await libraryFavorites()
      if (stale()) return
      const favs = new Set(s.favorites)
      const folders = favoritesOnly && query ? found.folders.filter((f) => favs.has(f.relative)) : found.folders
      s.treeHits = sortLibraryNodes(folders, s.favorites)
    } catch (e) {
      if (stale()) return
      fail(e)
    }
    s.treeSearching = false
  }

  function runTreeSearch(): void {
    clearTreeTimer()
    if (s.treeSearchText.trim() === '') {
      void treeSearchNow()
      return
    }
    s.treeSearching = true
    treeTimer = setTimeout(() => void treeSearchNow(), SEARCH_DELAY_MS)
  }

  function setTreeSearchText(text: string): void {
    s.treeSearchText = text
    runTreeSearch()
  }

  function toggleTreeFavoritesOnly(): void {
    s.treeFavoritesOnly = !s.treeFavoritesOnly
    runTreeSearch()
  }

  function escapeTreeSearch(): void {
    setTreeSearchText('')
  }

  /** A hit row: the tree comes back and the folder opens. */
  function openHit(node: LibraryNode): Promise<void> {
    clearTreeTimer()
    s.treeSearchText = ''
    s.treeFavoritesOnly = false
    s.treeHits = []
    s.treeSearching = false
    return openFolder(node.relative)
  }

  // ---- entries ----

  function activate(node: LibraryNode): void {
    s.menu = null
    if (node.kind === 'folder') void openFolder(node.relative)
    else if (node.kind === 'image') s.imageNode = node
    else if (node.kind === 'video') s.videoNode = node
    else s.fileNode = node
  }

  function pressCrumb(relative: string): Promise<void> {
    if (relative === s.current && !searchMode.value) return Promise.resolve()
    return openFolder(relative, false, relative === s.current)
  }

  function openMenu(at: { x: number; y: number }, node: LibraryNode, win: { width: number; height: number }): void {
    const outside = parentRelative(node.relative) !== s.current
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

  // ---- sheets ----

  function startNewFolder(): void {
    if (s.busy || s.phase !== 'ready') return
    s.newFolderName = libraryTexts.newFolderName
    s.sheetError = ''
    s.newFolderOpen = true
  }

  function startRename(node: LibraryNode): void {
    s.menu = null
    s.renameText = node.name
    s.sheetError = ''
    s.renameTarget = node
  }

  function startMove(node: LibraryNode): void {
    s.menu = null
    s.moveDest = parentRelative(node.relative)
    s.sheetError = ''
    s.moveTarget = node
  }

  function startDelete(node: LibraryNode): void {
    s.menu = null
    s.sheetError = ''
    s.deleteTarget = node
  }

  /** Runs a sheet's command; a failure keeps the sheet open and shows in the status line. */
  async function sheetAction(run: () => Promise<void>, after: () => Promise<void>): Promise<void> {
    if (s.busy) return
    s.busy = true
    s.sheetError = ''
    try {
      await run()
    } catch (e) {
      fail(e)
      s.sheetError = s.status
      return
    } finally {
      s.busy = false
    }
    s.status = ''
    await after()
  }

  /** The open folder was renamed or moved with an entry above it: follow it to its new place. */
  function follow(from: string, to: string): void {
    if (isAtOrBelow(s.current, from)) s.current = to + s.current.slice(from.length)
  }

  function submitNewFolder(): Promise<void> {
    const name = s.newFolderName
    if (name.trim() === '') return Promise.resolve()
    return sheetAction(
      async () => {
        await libraryMkdir(s.current, name)
        s.newFolderOpen = false
      },
      refreshLibraryView,
    )
  }

  function submitRename(): Promise<void> {
    const node = s.renameTarget
    const name = s.renameText
    if (!node || name.trim() === '') return Promise.resolve()
    return sheetAction(
      async () => {
        await libraryRename(node.relative, name)
        s.renameTarget = null
        const parent = parentRelative(node.relative)
        follow(node.relative, parent ? `${parent}/${name.trim()}` : name.trim())
      },
      async () => {
        await reloadFavorites()
        await refreshLibraryView()
      },
    )
  }

  function submitMove(): Promise<void> {
    const node = s.moveTarget
    const dest = s.moveDest
    if (!node) return Promise.resolve()
    return sheetAction(
      async () => {
        await libraryMove(node.relative, dest)
        s.moveTarget = null
        const name = node.relative.slice(node.relative.lastIndexOf('/') + 1)
        follow(node.relative, dest ? `${dest}/${name}` : name)
      },
      async () => {
        await reloadFavorites()
        await refreshLibraryView()
      },
    )
  }

  function submitDelete(): Promise<void> {
    const node = s.deleteTarget
    if (!node) return Promise.resolve()
    return sheetAction(
      async () => {
        await libraryDelete(node.relative)
        s.deleteTarget = null
      },
      async () => {
        await reloadFavorites()
        if (isAtOrBelow(s.current, node.relative)) await openFolder(parentRelative(node.relative), true, true)
        else await refreshLibraryView()
      },
    )
  }

  // ---- view settings ----

  function store(change: Partial<AppearanceSettings>): void {
    updateAppearance(change).catch(() => {})
  }

  function setView(view: LibraryView): void {
    s.previewTile = null
    if (view === s.view) return
    s.view = view
    store({ libraryView: view, libraryTile: s.tile })
  }

  function setTile(tile: LibraryTile): void {
    s.tile = tile
    s.previewTile = null
    s.view = 'grid'
    store({ libraryView: 'grid', libraryTile: tile })
  }

  function setSearchElsewhere(on: boolean): void {
    s.searchElsewhere = on
    store({ librarySearchElsewhere: on })
  }

  // ---- keyboard and window focus ----

  /** Whether Ctrl/⌘+F may open the search now. */
  function findAllowed(e: Pick<KeyboardEvent, 'defaultPrevented'>): boolean {
    if (e.defaultPrevented || isImageEditorOpen()) return false
    if (sheetOpen.value || previewOpen.value || pathPromptOpen()) return false
    if (layerOpenFrom('lightbox')) return false
    return !s.busy && s.phase === 'ready'
  }

  /** The capture-phase key handler; answers whether the search opened (to focus it). */
  function onKeydown(e: KeyboardEvent): boolean {
    if (!isFindShortcut(e) || !findAllowed(e)) return false
    e.preventDefault()
    s.menu = null
    return openSearch()
  }

  function onWindowFocus(): void {
    if (s.phase === 'ready' && !s.busy && !sheetOpen.value) void refreshLibraryView()
  }

  // ---- import and drops ----

  async function importFiles(folder: string, files: readonly ImportFile[]): Promise<void> {
    if (s.progress || files.length === 0) return
    const abort = new AbortController()
    importAbort = abort
    s.progress = { name: files[0].name, index: 0, total: files.length, ratio: 0 }
    let notes: string[] = []
    try {
      notes = await importLibraryFiles(folder, files, abort.signal, (p) => {
        if (importAbort === abort) s.progress = p
      })
    } finally {
      if (importAbort === abort) importAbort = null
      s.progress = null
    }
    if (disposed) return
    s.status = notes.join(' ')
    await refreshLibraryView()
  }

  /** Files from the hidden chooser, into the open folder. */
  async function pickFiles(files: readonly ImportFile[]): Promise<void> {
    if (files.length === 0 || s.progress) return
    s.busy = true
    try {
      await importFiles(s.current, files)
    } finally {
      s.busy = false
    }
  }

  function cancelImport(): void {
    importAbort?.abort()
  }

  /** Moves, writes or copies what a drag payload stands for into `folder`. */
  async function importDropPayload(folder: string, payload: MediaDragPayload): Promise<void> {
    const plan = dropPlanOf(folder, payload, s.rootInfo?.root)
    switch (plan.do) {
      case 'nothing':
        return
      case 'move':
        await libraryMove(plan.relative, plan.dest)
        await reloadFavorites()
        await refreshLibraryView()
        return
      case 'text':
        await libraryImport(folder, { fileName: plan.fileName, bytesBase64: bytesToBase64(plan.bytes) })
        reportShelfCopy(payload)
        await refreshLibraryView()
        return
      case 'copy':
        await libraryImport(folder, { srcPath: plan.srcPath })
        reportShelfCopy(payload)
        await refreshLibraryView()
        return
      case 'fail':
        s.status = plan.text
    }
  }

  /** A drop on the main panel (the open folder) or on a tree row (its folder). */
  async function dropOn(folder: string, dt: DataTransfer | null): Promise<void> {
    if (s.progress) return
    const files = [...(dt?.files ?? [])]
    // Files from the system win over text the same drop may carry (their addresses).
    const payload = readMediaDragData(dt) ?? (files.length ? null : externalTextPayload(dt))
    clearCurrentDragPayload()
    s.status = ''
    try {
      if (payload && (payload.path || payload.text)) await importDropPayload(folder, payload)
      else if (files.length) await importFiles(folder, files)
    } catch (e) {
      fail(e)
    }
  }

  function dragStart(e: DragEvent, node: LibraryNode): void {
    if (!isDraggable(node.kind)) {
      e.preventDefault()
      return
    }
    const text = node.kind === 'text' ? texts.get(node) : undefined
    setMediaDragData(e, {
      source: 'library',
      kind: node.kind,
      name: node.name,
      path: node.path,
      mimeType: mimeOfEntry(node.kind, node.name),
      ...(text ? { text } : {}),
    })
  }

  function primeText(node: LibraryNode): void {
    texts.prime(node)
  }

  // ---- life ----

  async function mount(): Promise<void> {
    const appearance = loadAppearance().then((a) => {
      s.view = a.libraryView
      s.tile = a.libraryTile
      s.searchElsewhere = a.librarySearchElsewhere
    })
    await Promise.all([loadRoot(), appearance])
  }

  function dispose(): void {
    disposed = true
    listingRun += 1
    clearSearchTimer()
    clearTreeTimer()
    cancelImport()
    texts.stop()
  }

  return {
    state: s,
    searchMode,
    gridShown,
    tileWidth,
    crumbs,
    split,
    items,
    pane,
    sheetOpen,
    previewOpen,
    mount,
    dispose,
    loadRoot,
    chooseRoot,
    resetRoot,
    openLibraryFolder,
    openFolder,
    refreshLibraryView,
    setSearchText,
    openSearch,
    endSearch,
    searchBlurred,
    toggleFavoritesOnly,
    toggleFavorite,
    setTreeSearchText,
    toggleTreeFavoritesOnly,
    escapeTreeSearch,
    openHit,
    activate,
    pressCrumb,
    openMenu,
    closeMenu,
    reveal,
    openLocation,
    startNewFolder,
    startRename,
    startMove,
    startDelete,
    submitNewFolder,
    submitRename,
    submitMove,
    submitDelete,
    setView,
    setTile,
    setSearchElsewhere,
    findAllowed,
    onKeydown,
    onWindowFocus,
    pickFiles,
    importFiles,
    cancelImport,
    dropOn,
    importDropPayload,
    dragStart,
    primeText,
  }
}

export type LibraryPageModel = ReturnType<typeof createLibraryPage>
