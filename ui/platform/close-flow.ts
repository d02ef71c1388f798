// Stores with delayed writes register here so that closing the window writes their
// last edits first, and views holding work no store keeps (the image editor) register
// a guard that asks before a close lets that work go. Behind the desktop door the core
// holds a close click until the page answers with window_destroy (and gives up on the
// page after 10 s, unless the page said it is asking); in a browser there is no such
// hold, so dirty stores are flushed whenever the page is hidden or left, and the
// browser's own question stands before a tab with unsaved work is closed or reloaded.
// When another page takes the data directory no one can be asked: the guards keep their
// work where the next page opens it again.
import { appWindow, hideToTray } from './app-window'

export interface Flushable {
  dirty(): boolean
  flush(): Promise<void>
}

export interface CloseGuard {
  /** Whether the view holds work that closing the window would lose. */
  unsaved(): boolean
  /** Asks the user; true when they let the work go. */
  confirmDiscard(): Promise<boolean>
  /** At a handover: writes the work where the next page opens it again; true once it is kept. */
  keep?(): Promise<boolean>
}

/** What a handover did with the guards' work: there was none, all of it was kept, or some was not. */
export type KeptWork = 'none' | 'kept' | 'lost'

const stores = new Set<Flushable>()
const guards = new Set<CloseGuard>()
let installed = false
let installing = false
let closing = false
let asking = false

export function registerFlushable(store: Flushable): () => void {
  stores.add(store)
  installCloseHandler()
  return () => {
    stores.delete(store)
  }
}

/** The guard holds every close the user asks for while it has unsaved work. */
export function registerCloseGuard(guard: CloseGuard): () => void {
  guards.add(guard)
  installCloseHandler()
  return () => {
    guards.delete(guard)
  }
}

function unsavedGuards(): CloseGuard[] {
  return [...guards].filter((g) => {
    try {
      return g.unsaved()
    } catch {
      return false
    }
  })
}

/** Every guard with unsaved work asks in turn; false as soon as one keeps its work. */
async function confirmClose(held: CloseGuard[]): Promise<boolean> {
  for (const g of held) {
    let go = false
    try {
      go = await g.confirmDiscard()
    } catch {
      go = false
    }
    if (!go) return false
  }
  return true
}

function anyDirty(): boolean {
  for (const s of stores) {
    try {
      if (s.dirty()) return true
    } catch {
      // a store that cannot tell is treated as clean
    }
  }
  return false
}

/** Every guard with unsaved work keeps it as it can, all at once. */
export async function keepGuardedWork(): Promise<KeptWork> {
  const held = unsavedGuards()
  if (held.length === 0) return 'none'
  const kept = await Promise.all(
    held.map(async (g) => {
      try {
        return g.keep ? await g.keep() : false
      } catch {
        return false
      }
    }),
  )
  return kept.every(Boolean) ? 'kept' : 'lost'
}

/** Flushes every registered store at once and waits until all have settled. */
export async function flushAllStores(): Promise<void> {
  // Started synchronously: a page being unloaded may not get another turn.
  const started = [...stores].map((s) => {
    try {
      return s.flush()
    } catch (e) {
      return Promise.reject(e)
    }
  })
  await Promise.allSettled(started)
}

/**
 * `ask: false` when the session is ending (SIGTERM, SIGHUP): nothing may wait for the
 * user then, the stores are flushed and the window goes, over a question on screen.
 */
export async function handleCloseRequested(opts: { ask?: boolean } = {}): Promise<void> {
  if (closing) return
  if (opts.ask !== false) {
    // A question already stands: this request is held with it.
    if (asking) return appWindow.holdClose()
    const held = unsavedGuards()
    if (held.length > 0) {
      asking = true
      let go = false
      try {
        await appWindow.holdClose()
        go = await confirmClose(held)
      } finally {
        asking = false
      }
      if (!go || closing) return
    }
  }
  closing = true
  try {
    await hideToTray()
  } catch {
    // no tray here: closing ends the application
  }
  try {
    if (anyDirty()) await flushAllStores()
  } finally {
    await appWindow.destroy()
  }
}

function askBeforeLeaving(e: BeforeUnloadEvent): void {
  if (unsavedGuards().length === 0) return
  e.preventDefault()
  // Older engines ask only when a value is set.
  e.returnValue = ''
}

function flushIfDirty(): void {
  if (anyDirty()) void flushAllStores()
}

/** Installed once; without a window the browser's page events take its place. */
export function installCloseHandler(): void {
  if (installed || installing) return
  installing = true
  try {
    appWindow.onCloseRequested((event) => {
      event.preventDefault()
      return handleCloseRequested({ ask: event.ask })
    })
  } catch {
    window.addEventListener('beforeunload', askBeforeLeaving)
    window.addEventListener('pagehide', flushIfDirty)
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') flushIfDirty()
    })
  } finally {
    installed = true
    installing = false
  }
}
