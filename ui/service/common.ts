// Small helpers the agreement and the notices share.
import { invoke } from '@/shell/bridge'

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
