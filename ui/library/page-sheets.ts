// The four sheets of the page, at most one open at a time: new folder, rename, move and
// delete, with what each sheet's command does afterwards. A failed command keeps its
// sheet open and shows its text in the sheet and in the status line.
import { reactive } from 'vue'
import { libraryDelete, libraryMkdir, libraryMove, libraryRename } from './commands'
import { isAtOrBelow, parentRelative } from './nodes'
import type { ListingModel } from './page-listing'
import type { RootModel } from './page-root'
import { libraryTexts } from './texts'
import type { LibraryNode } from './types'

export type Sheet =
  | { kind: 'newFolder'; name: string }
  | { kind: 'rename'; node: LibraryNode; name: string }
  | { kind: 'move'; node: LibraryNode; dest: string }
  | { kind: 'delete'; node: LibraryNode }

export interface SheetsDeps {
  root: RootModel
  listing: ListingModel
  refresh: () => Promise<void>
  /** After a rename, move or delete the core has rewritten the favourites. */
  reloadFavorites: () => Promise<void>
  openFolder: (folder: string, refreshTree: boolean, forced: boolean) => Promise<void>
}

export function createSheets({ root, listing, refresh, reloadFavorites, openFolder }: SheetsDeps) {
  const s = reactive({
    sheet: null as Sheet | null,
    /** The failure of the open sheet's command, shown inside it too. */
    error: '',
  })

  function open(sheet: Sheet): void {
    s.error = ''
    s.sheet = sheet
  }

  function close(): void {
    s.sheet = null
  }

  /** Closes `sheet` unless another one took its place meanwhile. */
  function closeIf(sheet: Sheet): void {
    if (s.sheet === sheet) s.sheet = null
  }

  function startNewFolder(): void {
    if (root.actionsOn()) open({ kind: 'newFolder', name: libraryTexts.newFolderName })
  }

  /** Runs a sheet's command; a failure keeps the sheet open and shows in the status line. */
  async function action(run: () => Promise<void>, after: () => Promise<void>): Promise<void> {
    const page = root.state
    if (page.busy) return
    page.busy = true
    s.error = ''
    try {
      await run()
    } catch (e) {
      root.fail(e)
      s.error = page.status
      return
    } finally {
      page.busy = false
    }
    page.status = ''
    await after()
  }

  async function changedEntry(): Promise<void> {
    await reloadFavorites()
    await refresh()
  }

  /** The open sheet's button (or Enter in its field). */
  function submit(): Promise<void> {
    const sheet = s.sheet
    if (!sheet) return Promise.resolve()
    switch (sheet.kind) {
      case 'newFolder': {
        const { name } = sheet
        if (name.trim() === '') return Promise.resolve()
        return action(async () => {
          await libraryMkdir(listing.state.current, name)
          closeIf(sheet)
        }, refresh)
      }
      case 'rename': {
        const { node, name } = sheet
        if (name.trim() === '') return Promise.resolve()
        return action(async () => {
          await libraryRename(node.relative, name)
          closeIf(sheet)
          const parent = parentRelative(node.relative)
          listing.follow(node.relative, parent ? `${parent}/${name.trim()}` : name.trim())
        }, changedEntry)
      }
      case 'move': {
        const { node, dest } = sheet
        return action(async () => {
          await libraryMove(node.relative, dest)
          closeIf(sheet)
          const name = node.relative.slice(node.relative.lastIndexOf('/') + 1)
          listing.follow(node.relative, dest ? `${dest}/${name}` : name)
        }, changedEntry)
      }
      case 'delete': {
        const { node } = sheet
        return action(
          async () => {
            await libraryDelete(node.relative)
            closeIf(sheet)
          },
          async () => {
            await reloadFavorites()
            if (isAtOrBelow(listing.state.current, node.relative)) await openFolder(parentRelative(node.relative), true, true)
            else await refresh()
          },
        )
      }
    }
  }

  return {
    state: s,
    close,
    startNewFolder,
    startRename: (node: LibraryNode) => open({ kind: 'rename', node, name: node.name }),
    startMove: (node: LibraryNode) => open({ kind: 'move', node, dest: parentRelative(node.relative) }),
    startDelete: (node: LibraryNode) => open({ kind: 'delete', node }),
    submit,
  }
}

export type SheetsModel = ReturnType<typeof createSheets>
