// How the entries are shown: rows or tiles, the tile size (and one previewed while the
// pointer rests on it), and whether search results from other places are shown. Kept in
// appearance.json; the rest of the page starts over on every visit.
import { computed, reactive } from 'vue'
import { libraryTilePx, loadAppearance, updateAppearance, type AppearanceSettings, type LibraryTile } from '@/platform/appearance'

export type LibraryView = AppearanceSettings['libraryView']

export function createView() {
  const s = reactive({
    view: 'list' as LibraryView,
    tile: 'm' as LibraryTile,
    searchElsewhere: true,
    /** A size shown while the pointer rests on it in the size card. */
    previewTile: null as LibraryTile | null,
  })

  const gridShown = computed(() => s.view === 'grid' || s.previewTile !== null)
  const tileWidth = computed(() => libraryTilePx(s.previewTile ?? s.tile))

  function store(change: Partial<AppearanceSettings>): void {
    updateAppearance(change).catch(() => {})
  }

  async function load(): Promise<void> {
    const a = await loadAppearance()
    s.view = a.libraryView
    s.tile = a.libraryTile
    s.searchElsewhere = a.librarySearchElsewhere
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

  return { state: s, gridShown, tileWidth, load, setView, setTile, setSearchElsewhere }
}

export type ViewModel = ReturnType<typeof createView>
