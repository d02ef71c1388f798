// The window operations of the desktop door, wrapped so that callers never see a
// failure: without a window (the browser door) every operation does nothing.
import { currentDoor, invoke, listen, shellCommand } from './bridge'

export interface CloseRequestEvent {
  preventDefault(): void
  /** False when the session is ending (a signal): nothing may ask, only flush. */
  ask: boolean
}

export const CLOSE_REQUESTED_EVENT = 'shell://close-requested'

function hasWindow(): boolean {
  try {
    return currentDoor() === 'window'
  } catch {
    return false
  }
}

async function op(cmd: string): Promise<void> {
  if (!hasWindow()) return
  try {
    await shellCommand(cmd)
  } catch {
    // the window may already be going
  }
}

export const appWindow = {
  minimize: (): Promise<void> => op('window_minimize'),
  toggleMaximize: (): Promise<void> => op('window_toggle_maximize'),
  close: (): Promise<void> => op('window_close'),
  startDrag: (): Promise<void> => op('window_start_drag'),

  async isMaximized(): Promise<boolean> {
    if (!hasWindow()) return false
    try {
      return (await shellCommand<unknown>('window_is_maximized')) === true
    } catch {
      return false
    }
  },

  onResize(callback: () => void): () => void {
    try {
      window.addEventListener('resize', callback)
      return () => window.removeEventListener('resize', callback)
    } catch {
      return () => {}
    }
  },

  /**
   * The core holds the window open after a close click and waits for the page; a
   * callback that does not prevent the default lets the window go at once.
   */
  onCloseRequested(callback: (event: CloseRequestEvent) => void | Promise<void>): () => void {
    if (!hasWindow()) throw new Error('no window')
    return listen<unknown>(CLOSE_REQUESTED_EVENT, (payload) => {
      let prevented = false
      const ask = !(typeof payload === 'object' && payload !== null && (payload as { ask?: unknown }).ask === false)
      void Promise.resolve(callback({ preventDefault: () => (prevented = true), ask })).catch(() => {})
      if (!prevented) void op('window_destroy')
    })
  },

  /** The page keeps the window after a close request (it asks first): the core stops waiting for it. */
  holdClose: (): Promise<void> => op('window_close_held'),

  async destroy(): Promise<void> {
    if (!hasWindow()) return
    try {
      await shellCommand('window_destroy')
    } catch (e) {
      console.error('窗口销毁失败，退回 close：', e)
      await op('window_close')
    }
  },
}

/** The application version as the door reports it. */
export function appVersion(): Promise<string> {
  return shellCommand<string>('app_version')
}

/** Hiding to a tray: there is none on this platform, so the core always refuses. */
export function hideToTray(): Promise<unknown> {
  return invoke('app_hide_to_tray')
}
