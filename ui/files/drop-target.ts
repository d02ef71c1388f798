// A drop target of in-application drags: while a drag hovers it shows whether it takes
// the drag's kind (a refused kind shows for 200 ms), and on the drop it hands over the
// payload, or plain text from outside, when the kind is accepted. System files dropped
// on it go to `onFiles` when given. A refused drop is not taken and says nothing more.
import { onBeforeUnmount, ref } from 'vue'
import {
  acceptDrag,
  currentDragPayload,
  dragKindOf,
  dropTargetAccepts,
  externalTextPayload,
  readMediaDragData,
  type MediaDragPayload,
} from './drag'

export const REFUSED_SHOW_MS = 200

export function useDropTarget(
  target: () => string,
  onPayload: (payload: MediaDragPayload) => void,
  onFiles?: (files: File[]) => void,
) {
  const state = ref<'' | 'good' | 'refused'>('')
  let refusedTimer: ReturnType<typeof setTimeout> | undefined

  const types = (e: DragEvent) => [...(e.dataTransfer?.types ?? [])]
  const hasFiles = (e: DragEvent) => !!onFiles && types(e).includes('Files')
  const kindOf = (e: DragEvent) => dragKindOf(types(e)) ?? currentDragPayload()?.kind

  function over(e: DragEvent): void {
    if (hasFiles(e)) {
      e.preventDefault()
      acceptDrag(e)
      state.value = 'good'
      return
    }
    const kind = kindOf(e)
    if (dropTargetAccepts(target(), kind)) {
      e.preventDefault()
      acceptDrag(e)
      state.value = 'good'
      return
    }
    state.value = 'refused'
    if (refusedTimer) clearTimeout(refusedTimer)
    refusedTimer = setTimeout(() => {
      if (state.value === 'refused') state.value = ''
    }, REFUSED_SHOW_MS)
  }

  function leave(): void {
    if (state.value === 'good') state.value = ''
  }

  function drop(e: DragEvent): void {
    state.value = ''
    const dt = e.dataTransfer
    const files = [...(dt?.files ?? [])]
    if (onFiles && files.length > 0) {
      e.preventDefault()
      onFiles(files)
      return
    }
    const payload = readMediaDragData(dt) ?? externalTextPayload(dt)
    if (!payload || !dropTargetAccepts(target(), payload.kind)) return
    e.preventDefault()
    onPayload(payload)
  }

  onBeforeUnmount(() => {
    if (refusedTimer) clearTimeout(refusedTimer)
  })

  return { state, handlers: { dragover: over, dragenter: over, dragleave: leave, drop } }
}
