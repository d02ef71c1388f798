// The window loads the page again, with ?reopened, when the page's process ended on its
// own (killed, out of memory, a crash of the web engine): what was not saved yet went
// with it, so the page says once what happened. The mark leaves the address at once, so
// that no later load of this document says it again.
import { toastError } from '@/components/ui/toast'
import { reopenTexts } from './texts'

export const REOPENED_MARK = 'reopened'

export function noticePageReopened(): void {
  const url = new URL(location.href)
  if (!url.searchParams.has(REOPENED_MARK)) return
  url.searchParams.delete(REOPENED_MARK)
  history.replaceState(history.state, '', url.pathname + url.search + url.hash)
  toastError(reopenTexts.notice)
}
