// The library root and the page's phase around it, with the two things every flow of the
// page touches: the status line and "busy" (a command the user started is running).
import { reactive } from 'vue'
import { toastError } from '@/components/ui/toast'
import { pickFolderDialog } from '@/platform/dialogs'
import { libraryResetRoot, libraryRoot, librarySetRoot } from './commands'
import { libraryErrorText } from './nodes'
import { libraryTexts } from './texts'
import type { LibraryRootInfo } from './types'

export type Phase = 'loading' | 'setup' | 'missing' | 'ready' | 'error'

/** The phases that offer choosing a root instead of the lists. */
export const choosingPhase = (phase: Phase): boolean => phase === 'setup' || phase === 'missing'

export interface RootDeps {
  /** A root without a usable folder: the lists are emptied. */
  clearLists: () => void
  /** The root's favourites as loaded. */
  takeFavorites: (favorites: string[]) => void
  /** Opens the remembered folder (or the root); a failure at the root is thrown. */
  openRemembered: (relative: string) => Promise<void>
  /** A new root was chosen: the open folder is its root. */
  rootChosen: () => void
}

export function createRoot({ clearLists, takeFavorites, openRemembered, rootChosen }: RootDeps) {
  const s = reactive({
    phase: 'loading' as Phase,
    rootInfo: null as LibraryRootInfo | null,
    /** One line above the content, "" when none. */
    status: '',
    busy: false,
  })

  function fail(e: unknown): void {
    s.status = libraryErrorText(e)
  }

  /** The page takes actions from its bar now. */
  function actionsOn(): boolean {
    return !s.busy && s.phase === 'ready'
  }

  /** A configured root whose folder exists. */
  function usable(): boolean {
    const info = s.rootInfo
    return !!info && info.configured && !info.missing
  }

  async function load(): Promise<void> {
    s.status = ''
    s.phase = 'loading'
    let info: LibraryRootInfo
    try {
      info = await libraryRoot()
    } catch (e) {
      // A stored root that is refused, or a library.json that does not read: the bar's root
      // button still chooses another.
      fail(e)
      s.rootInfo = null
      s.phase = 'error'
      clearLists()
      return
    }
    try {
      s.rootInfo = info
      takeFavorites(info.favorites)
      if (!info.configured || info.missing) {
        s.phase = info.configured ? 'missing' : 'setup'
        clearLists()
        return
      }
      await openRemembered(info.lastRelative)
      s.phase = 'ready'
    } catch (e) {
      fail(e)
      s.phase = 'error'
    }
  }

  /** Where the page draws no status line, a failed root choice also shows as a toast. */
  function rootFailed(e: unknown): void {
    fail(e)
    if (choosingPhase(s.phase)) toastError(s.status)
  }

  async function withRoot(change: () => Promise<LibraryRootInfo>): Promise<void> {
    s.busy = true
    try {
      s.rootInfo = await change()
      rootChosen()
      s.status = ''
      await load()
    } catch (e) {
      rootFailed(e)
    } finally {
      s.busy = false
    }
  }

  async function choose(): Promise<void> {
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

  function reset(): Promise<void> {
    if (s.busy) return Promise.resolve()
    return withRoot(libraryResetRoot)
  }

  return { state: s, fail, actionsOn, usable, load, choose, reset }
}

export type RootModel = ReturnType<typeof createRoot>
