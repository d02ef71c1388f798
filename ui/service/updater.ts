// The front end's copy of the core's updater state, kept current by "update-progress".
// On this platform the core refuses every download, and its text marks updates as not
// supported here, so the update entry stays empty.
import { reactive, ref } from 'vue'
import { invoke, listen } from '@/platform/bridge'
import { errorText } from '@/platform/error-text'

export type UpdatePhase = 'idle' | 'downloading' | 'ready' | 'error'

export interface UpdateView {
  phase: UpdatePhase
  version: string
  downloaded: number
  total: number | null
  error: string
}

export const UPDATE_PROGRESS_EVENT = 'update-progress'

export const updateState = reactive<UpdateView>({ phase: 'idle', version: '', downloaded: 0, total: null, error: '' })
/** False once a command said updates are not available here; stays so for the page's life. */
export const updatesSupported = ref(true)

let lastSeq = -1
let listening = false
let unlisten: (() => void) | undefined

const PHASES: readonly UpdatePhase[] = ['downloading', 'ready', 'error']

/** Applies one `UpdateState` snapshot; one older than a snapshot already applied is dropped. */
export function applyUpdateState(payload: unknown): void {
  const p = (typeof payload === 'object' && payload !== null ? payload : {}) as Record<string, unknown>
  if (typeof p.seq === 'number') {
    if (p.seq < lastSeq) return
    lastSeq = p.seq
  }
  updateState.phase = PHASES.includes(p.phase as UpdatePhase) ? (p.phase as UpdatePhase) : 'idle'
  updateState.version = typeof p.version === 'string' ? p.version : ''
  updateState.downloaded = typeof p.downloaded === 'number' ? p.downloaded : 0
  updateState.total = typeof p.total === 'number' ? p.total : null
  updateState.error = typeof p.error === 'string' ? p.error : ''
}

export async function refreshUpdateState(): Promise<void> {
  try {
    applyUpdateState(await invoke<unknown>('update_state'))
  } catch {
    // the client stays as it was
  }
}

export async function startUpdaterListener(): Promise<void> {
  if (listening) return
  listening = true
  try {
    unlisten = listen(UPDATE_PROGRESS_EVENT, applyUpdateState)
  } catch {
    unlisten = undefined
  }
  await refreshUpdateState()
}

export function stopUpdaterListener(): void {
  unlisten?.()
  unlisten = undefined
  listening = false
}

export function isUpdateUnavailableError(text: string): boolean {
  return text.includes('本地模式') || text.includes('暂不支持')
}

/** Asks the core to download the update in hand; false when it refused. */
export async function startUpdateDownload(): Promise<boolean> {
  try {
    await invoke('update_download')
  } catch (e) {
    const text = errorText(e)
    if (isUpdateUnavailableError(text)) {
      updatesSupported.value = false
      updateState.phase = 'idle'
      updateState.error = ''
    } else {
      updateState.error = text
    }
    return false
  }
  await refreshUpdateState()
  return true
}

/** The account page's "检查更新": the core's answer or failure, passed on. */
export function checkForUpdate(): Promise<unknown> {
  return invoke('update_check')
}
