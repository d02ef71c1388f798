// The file-name search of the main panel and its favourites-only switch: the field, the
// typing delay, answers that a newer text overtook, and the results split by where they
// lie.
import { computed, reactive } from 'vue'
import { libraryFavorites, librarySearch } from './commands'
import { hereAndElsewhere, splitResults } from './nodes'
import type { ListingModel } from './page-listing'
import type { TextCache } from './text-cache'
import type { LibrarySearch } from './types'

/** Typing waits this long after the last key before a search is sent. */
export const SEARCH_DELAY_MS = 180

export interface SearchDeps {
  listing: ListingModel
  texts: TextCache
  fail: (e: unknown) => void
  /** The page takes actions now (ready, not busy). */
  actionsOn: () => boolean
  refresh: () => Promise<void>
}

export function createSearch({ listing, texts, fail, actionsOn, refresh }: SearchDeps) {
  const s = reactive({
    text: '',
    /** The field is unfolded. */
    open: false,
    /** The lists hold search or favourites results, not a folder listing. */
    resultsShown: false,
    /** The last search stopped at its limit. */
    truncated: false,
    favoritesOnly: false,
  })
  const lists = listing.state
  let timer: ReturnType<typeof setTimeout> | undefined

  const mode = computed(() => s.text.trim() !== '' || s.favoritesOnly)

  const split = computed(() => {
    if (lists.listedFavorites === null) {
      return splitResults([...lists.folders, ...lists.files], lists.current, lists.favorites, s.favoritesOnly)
    }
    // A folder's listing is in the order shown already: only split it.
    const fav = new Set(lists.favorites)
    const items = listing.items.value
    return hereAndElsewhere(s.favoritesOnly ? items.filter((n) => fav.has(n.relative)) : items, lists.current)
  })

  function clearTimer(): void {
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
  }

  async function run(): Promise<void> {
    const query = s.text.trim()
    if (!query) return
    let found: LibrarySearch
    try {
      found = await librarySearch(query)
    } catch (e) {
      if (s.text.trim() === query) fail(e)
      return
    }
    // A slower answer to an older text is dropped.
    if (s.text.trim() !== query) return
    listing.take(found)
    s.truncated = found.truncated
    s.resultsShown = true
  }

  function setText(text: string): void {
    s.text = text
    clearTimer()
    if (text.trim() === '') {
      s.resultsShown = false
      s.truncated = false
      void refresh()
      return
    }
    timer = setTimeout(() => {
      timer = undefined
      void run()
    }, SEARCH_DELAY_MS)
  }

  /** The search button or the shortcut; answers whether the field opened (to focus it). */
  function openField(): boolean {
    if (!actionsOn()) return false
    s.open = true
    return true
  }

  /** Escape or "清除": the search ends at once and the field collapses. */
  function end(): void {
    if (s.text !== '') setText('')
    s.open = false
  }

  function blurred(): void {
    if (s.text.trim() === '') s.open = false
  }

  /** Opening a folder ends the search and the favourites-only view. */
  function reset(): void {
    clearTimer()
    s.text = ''
    s.favoritesOnly = false
    s.open = false
    s.resultsShown = false
    s.truncated = false
  }

  async function listFavorites(): Promise<void> {
    const found = await libraryFavorites()
    listing.take(found)
    lists.favorites = [...found.folders, ...found.files].map((n) => n.relative)
    s.resultsShown = true
    s.truncated = false
    texts.readAhead(found.files)
  }

  function toggleFavoritesOnly(): void {
    if (!actionsOn()) return
    s.favoritesOnly = !s.favoritesOnly
    if (s.text.trim() === '') void refresh()
  }

  /** Lists again what search mode shows; false outside search mode. */
  async function rerun(): Promise<boolean> {
    if (s.text.trim() !== '') await run()
    else if (s.favoritesOnly) await listFavorites()
    else return false
    return true
  }

  return {
    state: s,
    mode,
    split,
    rerun,
    setText,
    openField,
    end,
    blurred,
    reset,
    listFavorites,
    toggleFavoritesOnly,
    stop: clearTimer,
  }
}

export type SearchModel = ReturnType<typeof createSearch>
