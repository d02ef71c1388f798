// The tree panel's folder search with its own favourites-only switch: the folders found
// (or the favourite folders), ordered as the page orders entries.
import { reactive } from 'vue'
import { libraryFavorites, librarySearch } from './commands'
import { sortLibraryNodes } from './nodes'
import { SEARCH_DELAY_MS } from './page-search'
import type { LibraryNode } from './types'

export function createTreeSearch(favorites: () => readonly string[], fail: (e: unknown) => void) {
  const s = reactive({
    text: '',
    hits: [] as LibraryNode[],
    /** An answer is awaited. */
    searching: false,
    favoritesOnly: false,
  })
  let timer: ReturnType<typeof setTimeout> | undefined

  function clearTimer(): void {
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
  }

  /** Hits are shown instead of the tree. */
  function shown(): boolean {
    return s.text.trim() !== '' || s.favoritesOnly
  }

  async function searchNow(): Promise<void> {
    clearTimer()
    const query = s.text.trim()
    const favoritesOnly = s.favoritesOnly
    const stale = () => s.text.trim() !== query || s.favoritesOnly !== favoritesOnly
    if (!query && !favoritesOnly) {
      s.hits = []
      s.searching = false
      return
    }
    s.searching = true
    try {
      const found = query ? await librarySearch(query) : await libraryFavorites()
      if (stale()) return
      const favs = new Set(favorites())
      const folders = favoritesOnly && query ? found.folders.filter((f) => favs.has(f.relative)) : found.folders
      s.hits = sortLibraryNodes(folders, favorites())
    } catch (e) {
      if (stale()) return
      fail(e)
    }
    s.searching = false
  }

  function run(): void {
    clearTimer()
    if (s.text.trim() === '') {
      void searchNow()
      return
    }
    s.searching = true
    timer = setTimeout(() => void searchNow(), SEARCH_DELAY_MS)
  }

  function setText(text: string): void {
    s.text = text
    run()
  }

  function toggleFavoritesOnly(): void {
    s.favoritesOnly = !s.favoritesOnly
    run()
  }

  /** A hit was opened: the tree comes back. */
  function clear(): void {
    clearTimer()
    s.text = ''
    s.favoritesOnly = false
    s.hits = []
    s.searching = false
  }

  return { state: s, shown, searchNow, setText, toggleFavoritesOnly, escape: () => setText(''), clear, stop: clearTimer }
}

export type TreeSearchModel = ReturnType<typeof createTreeSearch>
