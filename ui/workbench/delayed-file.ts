// A store file written a while after the last change, and at once when the window
// closes (it registers with the close flow while loaded).
import type { DataFile } from '@/files/data-file'
import { registerFlushable } from '@/platform/close-flow'
import { cloneData } from '@/platform/clone'

export const WRITE_DELAY_MS = 400

export function delayedFile<T>(file: DataFile<T>, onError: (e: unknown) => void, delayMs = WRITE_DELAY_MS) {
  let timer: ReturnType<typeof setTimeout> | undefined
  let pending: unknown
  let writing: Promise<void> = Promise.resolve()
  let unregister: (() => void) | undefined

  async function flush(): Promise<void> {
    if (timer) clearTimeout(timer)
    timer = undefined
    const value = pending
    pending = undefined
    if (value === undefined) return writing
    // A plain copy of the state as it is now; later edits wait for the next write.
    const plain = cloneData(value)
    writing = writing.then(() =>
      file.write(plain).catch((e: unknown) => {
        onError(e)
      }),
    )
    return writing
  }

  return {
    file,
    async load(): Promise<T> {
      const value = await file.read()
      unregister ??= registerFlushable({ dirty: () => pending !== undefined, flush })
      return value
    },
    /** `value` (the stored form) is written `delayMs` after the last call. */
    schedule(value: unknown): void {
      pending = value
      if (timer) clearTimeout(timer)
      timer = setTimeout(() => void flush(), delayMs)
    },
    dirty: () => pending !== undefined,
    flush,
    dispose(): void {
      unregister?.()
      unregister = undefined
    },
  }
}
