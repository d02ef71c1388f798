// The page's one way to have the core look at the network again (lan_refresh), and the
// road of the LAN errors to the user. The core reports a problem it meets on the way
// ("没有可用的局域网网卡") as "lan://error" while the command runs. A refresh the page
// starts by itself (opening the grid or the canvas editor) repeats no error it already
// reported; one the user asks for reports it again. A scan without an error makes the
// next error news again.
import { toastError } from '@/components/ui/toast'
import { invoke } from '@/platform/bridge'

const reported = new Set<string>()
let quietScans = 0
let errorsSeen = 0

/** Shows a LAN error, unless `quiet` and the same text was reported before. */
export function reportLanError(message: string, quiet = quietScans > 0): void {
  if (!message) return
  errorsSeen += 1
  if (quiet && reported.has(message)) return
  reported.add(message)
  toastError(message)
}

/** Runs one lan_refresh; `quiet` for the refreshes the page starts without being asked. */
export async function lanRefresh<T = unknown>(opts: { quiet?: boolean } = {}): Promise<T> {
  const before = errorsSeen
  if (opts.quiet) quietScans += 1
  try {
    const info = await invoke<T>('lan_refresh')
    // The core sends the scan's errors before its answer.
    if (errorsSeen === before) reported.clear()
    return info
  } finally {
    if (opts.quiet) quietScans -= 1
  }
}
