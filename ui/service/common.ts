// Small helpers the agreement, the notices and the feedback share.
import { invoke } from '@/platform/bridge'

export type Rec = Record<string, unknown>

export function isRec(v: unknown): v is Rec {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

/** Whether the product service is configured; a failed question counts as local mode. */
export async function serviceIsRemote(): Promise<boolean> {
  try {
    return (await invoke<unknown>('catalog_has_remote')) === true
  } catch {
    return false
  }
}

const pad = (n: number) => String(n).padStart(2, '0')

/** Local time as "5月3日 09:07"; "" for a value that is no valid time. */
export function formatServiceTime(ms: number): string {
  const d = new Date(ms)
  if (!Number.isFinite(ms) || Number.isNaN(d.getTime())) return ''
  return `${d.getMonth() + 1}月${d.getDate()}日 ${pad(d.getHours())}:${pad(d.getMinutes())}`
}
