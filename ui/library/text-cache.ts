// Texts of the library's text files, read ahead so that a drag can carry them: a drag
// starts synchronously and cannot wait for a read. Reads run a few at a time, so a
// folder of thousands of small texts does not flood the core with reads. A failed read
// is kept as "" (the entry is then dragged without its text). Entries are keyed by
// their path, size and time, so a file changed on disk is read again.
import { libraryReadText } from './commands'
import type { LibraryNode } from './types'

/** Text files up to this size are read when a listing arrives. */
export const READ_AHEAD_BYTES = 256 * 1024
export const READS_AT_ONCE = 3

type TextEntry = Pick<LibraryNode, 'relative' | 'kind' | 'bytes' | 'modifiedAt'>

export function textKey(node: TextEntry): string {
  return `${node.relative}\n${node.bytes}\n${node.modifiedAt}`
}

export function createTextCache(readsAtOnce = READS_AT_ONCE) {
  const texts = new Map<string, string>()
  const wanted = new Set<string>()
  const queue: TextEntry[] = []
  let running = 0
  let stopped = false

  function pump(): void {
    while (!stopped && running < readsAtOnce && queue.length > 0) {
      const node = queue.shift() as TextEntry
      const key = textKey(node)
      running += 1
      libraryReadText(node.relative)
        .then(
          (text) => texts.set(key, typeof text === 'string' ? text : ''),
          () => texts.set(key, ''),
        )
        .finally(() => {
          wanted.delete(key)
          running -= 1
          pump()
        })
    }
  }

  function want(node: TextEntry, first: boolean): void {
    const key = textKey(node)
    if (stopped || node.kind !== 'text' || texts.has(key)) return
    if (wanted.has(key)) {
      // Still waiting: a pointer on it moves it to the front.
      const at = first ? queue.findIndex((n) => textKey(n) === key) : -1
      if (at > 0) queue.unshift(...queue.splice(at, 1))
      return
    }
    wanted.add(key)
    if (first) queue.unshift(node)
    else queue.push(node)
    pump()
  }

  return {
    /** Reads the small text files of a listing that are not cached yet. */
    readAhead(nodes: readonly TextEntry[]): void {
      for (const node of nodes) if (node.bytes <= READ_AHEAD_BYTES) want(node, false)
    },
    /** A pointer went down on a text entry: read it next if it is not cached, whatever its size. */
    prime(node: TextEntry): void {
      want(node, true)
    },
    /** The cached text; undefined while it was never read. */
    get(node: TextEntry): string | undefined {
      return texts.get(textKey(node))
    },
    /** The page is gone: reads not started yet are dropped. */
    stop(): void {
      stopped = true
      queue.length = 0
    },
  }
}

export type TextCache = ReturnType<typeof createTextCache>
