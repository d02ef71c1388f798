// The canvas editor's drops: a palette entry, a shelf item or system files on the pane add
// nodes where they fall; text and pictures dropped on a node (its card or the inspector)
// join its settings. Pictures are copied into canvas-files first.
import type { ShallowRef } from 'vue'
import type { VueFlowStore } from '@vue-flow/core'
import { toastError } from '@/components/ui/toast'
import { copyIntoAppData } from '@/files/commands'
import { reportShelfCopy, type MediaDragPayload } from '@/files/drag'
import { useDropTarget } from '@/files/drop-target'
import { maxFileBytes } from '@/files/media'
import { storeSystemFile } from '@/files/upload'
import { errorText } from '@/platform/error-text'
import { CANVAS_FILES_DIR, type GraphNodeDoc } from '../engine'
import { NODE_MIME } from './context'
import { canvasTexts as T } from './texts'

export interface CanvasDropView {
  flow: ShallowRef<VueFlowStore | null>
  addNode: (type: string, at: { x: number; y: number }, config?: Record<string, unknown>) => void
  editNode: (nodeId: string, change: (n: GraphNodeDoc) => void) => void
}

export function useCanvasDrops({ flow, addNode, editNode }: CanvasDropView) {
  function onPaletteDrag(e: DragEvent, type: string): void {
    if (!e.dataTransfer) return
    e.dataTransfer.setData(NODE_MIME, type)
    e.dataTransfer.effectAllowed = 'copy'
  }

  const uploadTexts = { wrongKind: T.notImage, tooBig: T.tooBig, unreadable: T.notImage }

  async function copiedImage(payload: MediaDragPayload) {
    if (!payload.path) throw new Error(T.notImage(payload.name))
    const copied = await copyIntoAppData(payload.path, CANVAS_FILES_DIR, maxFileBytes)
    reportShelfCopy(payload)
    return { name: payload.name || copied.name, path: copied.path, mimeType: payload.mimeType ?? '' }
  }

  let dropPoint = { x: 0, y: 0 }
  const paneDrop = useDropTarget(
    () => 'canvas-pane',
    (payload) => void dropOnPane(payload, dropPoint),
    (files) => void dropFilesOnPane(files, dropPoint),
  )

  async function dropOnPane(payload: MediaDragPayload, at: { x: number; y: number }): Promise<void> {
    try {
      if (payload.kind === 'text' && payload.text?.trim()) addNode('input.text', at, { value: payload.text.trim() })
      else if (payload.kind === 'image') addNode('input.image', at, { files: [await copiedImage(payload)] })
    } catch (e) {
      toastError(errorText(e))
    }
  }

  async function dropFilesOnPane(files: File[], at: { x: number; y: number }): Promise<void> {
    for (const [i, f] of files.entries()) {
      const spot = { x: at.x + i * 30, y: at.y + i * 30 }
      try {
        const stored = await storeSystemFile(f, CANVAS_FILES_DIR, ['image', 'text'], uploadTexts)
        if (stored.text !== undefined) addNode('input.text', spot, { value: stored.text })
        else addNode('input.image', spot, { files: [{ name: stored.name, path: stored.path, mimeType: stored.mimeType }] })
      } catch (e) {
        toastError(errorText(e))
      }
    }
  }

  function onPaneDragOver(e: DragEvent): void {
    if ([...(e.dataTransfer?.types ?? [])].includes(NODE_MIME)) {
      e.preventDefault()
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy'
      return
    }
    paneDrop.handlers.dragover(e)
  }
  function onPaneDrop(e: DragEvent): void {
    const at = flow.value ? flow.value.screenToFlowCoordinate({ x: e.clientX, y: e.clientY }) : { x: 0, y: 0 }
    const type = e.dataTransfer?.getData(NODE_MIME)
    if (type) {
      e.preventDefault()
      addNode(type, at)
      return
    }
    dropPoint = at
    paneDrop.handlers.drop(e)
  }

  function appendText(nodeId: string, payload: MediaDragPayload): void {
    const text = payload.text?.trim()
    if (!text) return
    editNode(nodeId, (n) => {
      const now = typeof n.config.value === 'string' ? n.config.value.trimEnd() : ''
      n.config.value = now ? `${now}\n${text}` : text
    })
  }
  const filesOf = (n: GraphNodeDoc) => (Array.isArray(n.config.files) ? n.config.files : [])
  async function addImagePayload(nodeId: string, payload: MediaDragPayload): Promise<void> {
    try {
      const file = await copiedImage(payload)
      editNode(nodeId, (n) => (n.config.files = [...filesOf(n), file]))
    } catch (e) {
      toastError(errorText(e))
    }
  }
  async function addImageFiles(nodeId: string, files: File[], field: 'files' | 'markFile' = 'files'): Promise<void> {
    for (const f of files) {
      try {
        const s = await storeSystemFile(f, CANVAS_FILES_DIR, ['image'], uploadTexts)
        const file = { name: s.name, path: s.path, mimeType: s.mimeType }
        editNode(nodeId, (n) => (n.config[field] = field === 'files' ? [...filesOf(n), file] : file))
      } catch (e) {
        toastError(errorText(e))
      }
    }
  }

  return { paneDrop, onPaletteDrag, onPaneDragOver, onPaneDrop, appendText, addImagePayload, addImageFiles }
}
