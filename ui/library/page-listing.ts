// The main panel's lists: the open folder's listing, taken in parts, or the last search
// or favourites answer; the favourites; and the order the entries are shown in.
import { computed, markRaw, reactive } from 'vue'
import { libraryListingPage, libraryOpenPaged } from './commands'
import { favoritesFirst, isAtOrBelow, sortLibraryNodes } from './nodes'
import type { TextCache } from './text-cache'
import type { LibraryList, LibraryNode, LibraryPaged } from './types'

/** Entries in the first answer to opening a folder: more than a screen of the smallest tiles. */
export const FIRST_ENTRIES = 400
/** Entries in each later part of a folder's listing. */
export const PART_ENTRIES = 5000

/** Nodes of a listing's parts, in their order, as folders and the rest. */
function grouped(nodes: readonly LibraryNode[]): LibraryList {
  return { folders: nodes.filter((n) => n.kind === 'folder'), files: nodes.filter((n) => n.kind !== 'folder') }
}

export function createListing(texts: TextCache, fail: (e: unknown) => void) {
  const s = reactive({
    /** Relative path of the open folder, "" for the root. */
    current: '',
    folders: [] as LibraryNode[],
    files: [] as LibraryNode[],
    /** The relative paths of all favourites. */
    favorites: [] as string[],
    /**
     * With a folder's listing, the favourites the core ordered it by (the lists are
     * then in the order shown, only stars changed since move); null while the lists
     * hold search or favourites results, which the page orders itself.
     */
    listedFavorites: null as string[] | null,
    /** Later parts of the open folder's listing are still coming. */
    loadingRest: false,
  })

  // Each listing or answer taken ends the loading of an older listing's parts.
  let run = 0

  const items = computed(() => {
    if (s.listedFavorites === null) {
      return [...sortLibraryNodes(s.folders, s.favorites), ...sortLibraryNodes(s.files, s.favorites)]
    }
    const before = new Set(s.listedFavorites)
    const now = new Set(s.favorites)
    return [...favoritesFirst(s.folders, before, now), ...favoritesFirst(s.files, before, now)]
  })

  // Listings can hold tens of thousands of entries that are never changed in place: kept
  // raw, they are not wrapped entry by entry each time they are sorted or shown.
  function show(list: LibraryList, listedFavorites: string[] | null): void {
    s.folders = markRaw(list.folders)
    s.files = markRaw(list.files)
    s.listedFavorites = listedFavorites
    s.loadingRest = false
  }

  function showListing(opened: LibraryPaged, nodes: readonly LibraryNode[]): void {
    const list = grouped(nodes)
    show(list, opened.favorites)
    texts.readAhead(list.files)
  }

  /** A search or favourites answer, which the page orders itself. */
  function take(list: LibraryList): void {
    run += 1
    show(list, null)
  }

  function clear(): void {
    take({ folders: [], files: [] })
  }

  /** The parts of a listing from `from` on; stops when a newer listing or answer was taken. */
  async function* partsOf(opened: LibraryPaged, from: number, listing: number): AsyncGenerator<LibraryNode[]> {
    for (let at = from; at < opened.folderCount + opened.fileCount; at += PART_ENTRIES) {
      const nodes = await libraryListingPage(opened.listing, at, PART_ENTRIES)
      if (listing !== run) return
      yield nodes
    }
  }

  /** After an opening shows its first entries, the others join the lists part by part. */
  async function loadRest(opened: LibraryPaged, listing: number): Promise<void> {
    if (FIRST_ENTRIES >= opened.folderCount + opened.fileCount) return
    s.loadingRest = true
    try {
      for await (const nodes of partsOf(opened, FIRST_ENTRIES, listing)) {
        const more = grouped(nodes)
        s.folders = markRaw(s.folders.concat(more.folders))
        s.files = markRaw(s.files.concat(more.files))
        texts.readAhead(more.files)
      }
    } catch (e) {
      if (listing === run) fail(e)
    } finally {
      if (listing === run) s.loadingRest = false
    }
  }

  /**
   * Opens `folder`: its first entries at once, the others as their parts come. Throws
   * when the folder cannot be opened; the lists stay as they were then.
   */
  async function open(folder: string): Promise<void> {
    const opened = await libraryOpenPaged(folder, FIRST_ENTRIES)
    const listing = ++run
    s.current = folder
    showListing(opened, opened.nodes)
    void loadRest(opened, listing)
  }

  /**
   * Lists the open folder again. The lists change once, when the whole listing is in, so
   * what is shown keeps its place. False when a newer listing or answer came first.
   */
  async function reload(): Promise<boolean> {
    const listing = ++run
    try {
      const opened = await libraryOpenPaged(s.current, PART_ENTRIES)
      let nodes = opened.nodes
      for await (const more of partsOf(opened, PART_ENTRIES, listing)) nodes = nodes.concat(more)
      if (listing !== run) return false
      showListing(opened, nodes)
      return true
    } catch (e) {
      if (listing === run) s.loadingRest = false
      throw e
    }
  }

  /** The open folder was renamed or moved with an entry above it: follow it to its new place. */
  function follow(from: string, to: string): void {
    if (isAtOrBelow(s.current, from)) s.current = to + s.current.slice(from.length)
  }

  /** Parts still coming are dropped. */
  function stop(): void {
    run += 1
  }

  return { state: s, items, take, clear, open, reload, follow, stop }
}

export type ListingModel = ReturnType<typeof createListing>
