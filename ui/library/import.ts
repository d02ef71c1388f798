// Files and drops coming into the library: picked or dropped files one at a time with
// progress and cancel, and what a dropped drag payload turns into (a library entry is
// moved, a text becomes a file, anything else with a path is copied in).
import type { MediaDragPayload } from '@/files/drag'
import { bytesToBase64 } from '@/platform/base64'
import { libraryImport } from './commands'
import { libraryErrorText, parentRelative, relativeInLibrary } from './nodes'
import { importNote, libraryTexts, skippedNote } from './texts'

/** The most the core takes in one import (50 MiB, inclusive). */
export const IMPORT_LIMIT = 50 * 1024 * 1024

export interface ImportProgress {
  name: string
  /** Zero-based index of the file in work. */
  index: number
  total: number
  /** Overall share done, 0 … 1. */
  ratio: number
}

/** Thrown inside the loop once the import was cancelled; it never reaches the user. */
class Cancelled extends Error {}

function stopIfCancelled(signal: AbortSignal): void {
  if (signal.aborted) throw new Cancelled()
}

/** The overall share with file `index` of `total` done to `share`. */
export function overallShare(index: number, total: number, share: number): number {
  return total === 0 ? 0 : (index + Math.min(1, Math.max(0, share))) / total
}

type StreamingBlob = Blob & { stream?: () => ReadableStream<Uint8Array> }

function joined(chunks: readonly Uint8Array[], length: number): Uint8Array {
  const out = new Uint8Array(length)
  let at = 0
  for (const c of chunks) {
    out.set(c, at)
    at += c.length
  }
  return out
}

/**
 * A file's bytes, chunk by chunk where the file offers a stream, reporting the share
 * read after each chunk; cancelling stops the stream.
 */
export async function readFileWithProgress(
  file: StreamingBlob,
  signal: AbortSignal,
  onShare: (share: number) => void,
): Promise<Uint8Array> {
  if (typeof file.stream !== 'function') {
    const bytes = new Uint8Array(await file.arrayBuffer())
    stopIfCancelled(signal)
    onShare(1)
    return bytes
  }
  const reader = file.stream().getReader()
  const size = file.size || 1
  const chunks: Uint8Array[] = []
  let read = 0
  const onAbort = () => void reader.cancel().catch(() => {})
  signal.addEventListener('abort', onAbort, { once: true })
  try {
    for (;;) {
      stopIfCancelled(signal)
      const { done, value } = await reader.read()
      stopIfCancelled(signal)
      if (done) break
      chunks.push(value)
      read += value.length
      onShare(Math.min(1, read / size))
    }
  } catch (e) {
    if (signal.aborted) throw new Cancelled()
    throw e
  } finally {
    signal.removeEventListener('abort', onAbort)
  }
  return joined(chunks, read)
}

/** A picked or dropped file; the window's file objects may carry a native path. */
export type ImportFile = StreamingBlob & { name: string; path?: unknown }

function nativePath(file: ImportFile): string {
  return typeof file.path === 'string' ? file.path.trim() : ''
}

/**
 * Imports the files into `folder` one after another and answers the notes of those
 * that did not come in. A cancellation stops before the next file and while a file is
 * read; a command already sent finishes.
 */
export async function importLibraryFiles(
  folder: string,
  files: readonly ImportFile[],
  signal: AbortSignal,
  onProgress: (p: ImportProgress) => void,
): Promise<string[]> {
  const notes: string[] = []
  const total = files.length
  for (const [index, file] of files.entries()) {
    if (signal.aborted) break
    const report = (share: number) => onProgress({ name: file.name, index, total, ratio: overallShare(index, total, share) })
    report(0)
    if (file.size > IMPORT_LIMIT) {
      notes.push(skippedNote(file.name))
      continue
    }
    try {
      let done = false
      const path = nativePath(file)
      if (path) {
        try {
          await libraryImport(folder, { srcPath: path })
          done = true
        } catch {
          // The bytes are tried instead, unless the user gave up meanwhile.
          stopIfCancelled(signal)
        }
      }
      if (!done) {
        const bytes = await readFileWithProgress(file, signal, (share) => report(share * 0.9))
        stopIfCancelled(signal)
        report(0.92)
        await libraryImport(folder, { fileName: file.name, bytesBase64: bytesToBase64(bytes) })
      }
      report(1)
    } catch (e) {
      if (e instanceof Cancelled) break
      notes.push(importNote(file.name, libraryErrorText(e)))
    }
  }
  return notes
}

/** What a dropped payload comes to in a folder of the library. */
export type DropPlan =
  | { do: 'nothing' }
  | { do: 'move'; relative: string; dest: string }
  | { do: 'text'; fileName: string; bytes: Uint8Array }
  | { do: 'copy'; srcPath: string }
  | { do: 'fail'; text: string }

/** The file name of a dropped text: its name, trimmed, or "文本.txt"; ".txt" added to a name without a dot. */
export function textFileName(name: string | undefined): string {
  const trimmed = (name ?? '').trim()
  if (!trimmed) return libraryTexts.textFileName
  return trimmed.includes('.') ? trimmed : `${trimmed}.txt`
}

/**
 * The decision for a payload dropped on `folder`. `root` is the root's text of the
 * root info; a library entry is found by it.
 */
export function dropPlanOf(folder: string, payload: MediaDragPayload, root: string | undefined): DropPlan {
  if (payload.source === 'library' && payload.path && root) {
    const relative = relativeInLibrary(root, payload.path)
    if (relative !== undefined) {
      return parentRelative(relative) === folder ? { do: 'nothing' } : { do: 'move', relative, dest: folder }
    }
  }
  if (typeof payload.text === 'string' && payload.text !== '' && !payload.path) {
    const bytes = new TextEncoder().encode(payload.text)
    if (bytes.length > IMPORT_LIMIT) return { do: 'fail', text: libraryTexts.tooBig }
    return { do: 'text', fileName: textFileName(payload.name), bytes }
  }
  if (payload.path) return { do: 'copy', srcPath: payload.path }
  return { do: 'fail', text: libraryTexts.nothingToCopy }
}
