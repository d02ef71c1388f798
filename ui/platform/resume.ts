// The page a tab showed when it was handed back to (在此标签页继续), kept across that one
// reload in the tab's own session storage: another tab or a later start opens as usual.
import { GENERATE_MODES, type GenerateMode } from './appearance'
import { isPageId, type PageId } from './pages'

const KEY = 'lumavesta.resume'

export interface ResumedPage {
  page: PageId
  mode?: GenerateMode
}

export function rememberPageForReload(at: ResumedPage): void {
  try {
    sessionStorage.setItem(KEY, JSON.stringify(at))
  } catch {
    // no session storage: the reload opens on the home page
  }
}

/** The page remembered for this reload, once; none when nothing (or nothing readable) was. */
export function takeRememberedPage(): ResumedPage | undefined {
  let raw: unknown
  try {
    const text = sessionStorage.getItem(KEY)
    sessionStorage.removeItem(KEY)
    raw = text === null ? undefined : JSON.parse(text)
  } catch {
    return undefined
  }
  if (typeof raw !== 'object' || raw === null) return undefined
  const { page, mode } = raw as Record<string, unknown>
  if (!isPageId(page)) return undefined
  const known = GENERATE_MODES.find((m) => m.id === mode)
  return known ? { page, mode: known.id } : { page }
}
