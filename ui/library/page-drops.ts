// What comes into the library and goes out of it by hand: files picked or dropped (one
// import at a time, with progress and cancel), drag payloads dropped on a folder, and
// entries dragged out, carrying their text when it was read ahead.
import { reactive } from 'vue'
import { clearCurrentDragPayload, externalTextPayload, readMediaDragData, reportShelfCopy, setMediaDragData, type MediaDragPayload } from '@/files/drag'
import { bytesToBase64 } from '@/platform/base64'
import { libraryImport, libraryMove } from './commands'
import { dropPlanOf, importLibraryFiles, type ImportFile, type ImportProgress } from './import'
import { isDraggable, mimeOfEntry } from './nodes'
import type { ListingModel } from './page-listing'
import type { RootModel } from './page-root'
import type { TextCache } from './text-cache'
import type { LibraryNode } from './types'

export interface DropsDeps {
  root: RootModel
  listing: ListingModel
  texts: TextCache
  refresh: () => Promise<void>
  reloadFavorites: () => Promise<void>
}

export function createDrops({ root, listing, texts, refresh, reloadFavorites }: DropsDeps) {
  const s = reactive({ progress: null as ImportProgress | null })
  let importAbort: AbortController | null = null
  let stopped = false

  async function importFiles(folder: string, files: readonly ImportFile[]): Promise<void> {
    if (s.progress || files.length === 0) return
    const abort = new AbortController()
    importAbort = abort
    s.progress = { name: files[0].name, index: 0, total: files.length, ratio: 0 }
    let notes: string[] = []
    try {
      notes = await importLibraryFiles(folder, files, abort.signal, (p) => {
        if (importAbort === abort) s.progress = p
      })
    } finally {
      if (importAbort === abort) importAbort = null
      s.progress = null
    }
    if (stopped) return
    root.state.status = notes.join(' ')
    await refresh()
  }

  /** Files from the hidden chooser, into the open folder. */
  async function pickFiles(files: readonly ImportFile[]): Promise<void> {
    if (files.length === 0 || s.progress) return
    root.state.busy = true
    try {
      await importFiles(listing.state.current, files)
    } finally {
      root.state.busy = false
    }
  }

  function cancelImport(): void {
    importAbort?.abort()
  }

  /** Moves, writes or copies what a drag payload stands for into `folder`. */
  async function importDropPayload(folder: string, payload: MediaDragPayload): Promise<void> {
    const plan = dropPlanOf(folder, payload, root.state.rootInfo?.root)
    switch (plan.do) {
      case 'nothing':
        return
      case 'move':
        await libraryMove(plan.relative, plan.dest)
        await reloadFavorites()
        await refresh()
        return
      case 'text':
        await libraryImport(folder, { fileName: plan.fileName, bytesBase64: bytesToBase64(plan.bytes) })
        reportShelfCopy(payload)
        await refresh()
        return
      case 'copy':
        await libraryImport(folder, { srcPath: plan.srcPath })
        reportShelfCopy(payload)
        await refresh()
        return
      case 'fail':
        root.state.status = plan.text
    }
  }

  /** A drop on the main panel (the open folder) or on a tree row (its folder). */
  async function dropOn(folder: string, dt: DataTransfer | null): Promise<void> {
    if (s.progress) return
    const files = [...(dt?.files ?? [])]
    // Files from the system win over text the same drop may carry (their addresses).
    const payload = readMediaDragData(dt) ?? (files.length ? null : externalTextPayload(dt))
    clearCurrentDragPayload()
    root.state.status = ''
    try {
      if (payload && (payload.path || payload.text)) await importDropPayload(folder, payload)
      else if (files.length) await importFiles(folder, files)
    } catch (e) {
      root.fail(e)
    }
  }

  function dragStart(e: DragEvent, node: LibraryNode): void {
    if (!isDraggable(node.kind)) {
      e.preventDefault()
      return
    }
    const text = node.kind === 'text' ? texts.get(node) : undefined
    setMediaDragData(e, {
      source: 'library',
      kind: node.kind,
      name: node.name,
      path: node.path,
      mimeType: mimeOfEntry(node.kind, node.name),
      ...(text ? { text } : {}),
    })
  }

  /** The page is gone: a running import is cancelled and nothing follows it. */
  function stop(): void {
    stopped = true
    cancelImport()
  }

  return {
    state: s,
    pickFiles,
    cancelImport,
    dropOn,
    dragStart,
    primeText: (node: LibraryNode) => texts.prime(node),
    stop,
  }
}

export type DropsModel = ReturnType<typeof createDrops>
