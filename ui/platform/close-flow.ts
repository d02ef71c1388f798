// Stores with delayed writes register here so that closing the window writes their
// last edits first. Behind the desktop door the core holds a close click until the
// page answers with window_destroy (and gives up on the page after 10 s); in a
// browser there is no such hold, so dirty stores are flushed whenever the page is
// hidden or left.
import { appWindow, hideToTray } from './app-window'

export interface Flushable {
  dirty(): boolean
  flush(): Promise<void>
}

const stores = new Set<Flushable>()
let installed = false
let installing = false
let closing = false

export function registerFlushable(store: Flushable): () => void {
  stores.add(store)
  installCloseHandler()
  return () => {
    stores.delete(store)
  }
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

export async function handleCloseRequested(): Promise<void> {
  if (closing) return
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
      return handleCloseRequested()
    })
  } catch {
    window.addEventListener('pagehide', flushIfDirty)
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') flushIfDirty()
    })
  } finally {
    installed = true
    installing = false
  }
}
