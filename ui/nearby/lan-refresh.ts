// The page's one way to have the core look at the network again (lan_refresh), and the
// road of the LAN errors to the user. The core reports a problem it meets on the way
// ("没有可用的局域网网卡") as "lan://error" while the command runs. A refresh the page
// starts by itself (opening the grid or the canvas editor) repeats no error it already
// reported; one the user asks for reports it again. A scan without an error makes the
// next error news again. The last error a start or a scan met stays as the network's
// problem, which the Nearby page shows where its peers would be, until a scan meets none.
import { reactive } from 'vue'
import { toastError } from '@/components/ui/toast'
import { invoke } from '@/platform/bridge'

const reported = new Set<string>()
let quietScans = 0
let scans = 0
let errorsSeen = 0

export const lanNetwork = reactive({ problem: '' })

/** Shows a LAN error, unless `quiet` and the same text was reported before. */
export function reportLanError(message: string, quiet = quietScans > 0): void {
  if (!message) return
  errorsSeen += 1
  if (scans > 0) lanNetwork.problem = message
  if (quiet && reported.has(message)) return
  reported.add(message)
  toastError(message)
}

/** Runs `lan_start` or `lan_refresh`, both of which look at the network. */
export async function lanScan<T = unknown>(cmd: 'lan_start' | 'lan_refresh'): Promise<T> {
  const before = errorsSeen
  scans += 1
  try {
    const info = await invoke<T>(cmd)
    // The core sends the scan's errors before its answer.
    if (errorsSeen === before) {
      reported.clear()
      lanNetwork.problem = ''
    }
    return info
  } finally {
    scans -= 1
  }
}

/** Runs one lan_refresh; `quiet` for the refreshes the page starts without being asked. */
export async function lanRefresh<T = unknown>(opts: { quiet?: boolean } = {}): Promise<T> {
  if (opts.quiet) quietScans += 1
  try {
    return await lanScan<T>('lan_refresh')
  } finally {
    if (opts.quiet) quietScans -= 1
  }
}
