// A drop target of in-application drags: while a drag hovers it shows whether it takes
// the drag's kind (a refused kind shows for 200 ms), and on the drop it hands over the
// payload, or plain text from outside, when the kind is accepted. System files dropped
// on it go to `onFiles` when given. A target that says why it refuses takes the refused
// drag too (shown refused while it hovers), so that its drop can tell where such a file goes.
import { onBeforeUnmount, ref } from 'vue'
import { toastError } from '@/components/ui/toast'
import {
  acceptDrag,
  currentDragPayload,
  dragKindOf,
  dropTargetAccepts,
  externalTextPayload,
  readMediaDragData,
  type DragKind,
  type MediaDragPayload,
} from './drag'

export const REFUSED_SHOW_MS = 200

/**
 * A drag the target does not take: the system files in it (none for a drag of the page's
 * own; while it hovers their types are known, their names not yet), its kind and payload.
 */
export interface RefusedDrop {
  files: readonly { name: string; type: string }[]
  kind: DragKind | undefined
  payload: MediaDragPayload | null
}

/** The toast for a refused drop, or '' to let it pass without a word (asked while it hovers too). */
export type RefusalText = (drop: RefusedDrop) => string

export function useDropTarget(
  target: () => string,
  onPayload: (payload: MediaDragPayload) => void,
  onFiles?: (files: File[]) => void,
  refusal?: RefusalText,
) {
  const state = ref<'' | 'good' | 'refused'>('')
  let refusedTimer: ReturnType<typeof setTimeout> | undefined
  // A refused drag taken so that its drop can say why: refused until it leaves or drops.
  let explaining = false

  const types = (e: DragEvent) => [...(e.dataTransfer?.types ?? [])]
  const hasFiles = (e: DragEvent) => !!onFiles && types(e).includes('Files')
  const kindOf = (e: DragEvent) => dragKindOf(types(e)) ?? currentDragPayload()?.kind
  const hovering = (e: DragEvent): RefusedDrop => ({
    files: [...(e.dataTransfer?.items ?? [])].filter((i) => i.kind === 'file').map((i) => ({ name: '', type: i.type })),
    kind: kindOf(e),
    payload: currentDragPayload(),
  })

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
    if (refusal?.(hovering(e))) {
      e.preventDefault()
      acceptDrag(e)
      explaining = true
      if (refusedTimer) clearTimeout(refusedTimer)
      state.value = 'refused'
      return
    }
    state.value = 'refused'
    if (refusedTimer) clearTimeout(refusedTimer)
    refusedTimer = setTimeout(() => {
      if (state.value === 'refused') state.value = ''
    }, REFUSED_SHOW_MS)
  }

  function leave(): void {
    if (state.value === 'good' || explaining) state.value = ''
    explaining = false
  }

  function drop(e: DragEvent): void {
    state.value = ''
    explaining = false
    const dt = e.dataTransfer
    const files = [...(dt?.files ?? [])]
    if (onFiles && files.length > 0) {
      e.preventDefault()
      onFiles(files)
      return
    }
    const payload = readMediaDragData(dt) ?? externalTextPayload(dt)
    if (payload && dropTargetAccepts(target(), payload.kind)) {
      e.preventDefault()
      onPayload(payload)
      return
    }
    const text = refusal?.({ files, kind: payload?.kind ?? kindOf(e), payload }) ?? ''
    if (!text) return
    e.preventDefault()
    toastError(text)
  }

  onBeforeUnmount(() => {
    if (refusedTimer) clearTimeout(refusedTimer)
  })

  return { state, handlers: { dragover: over, dragenter: over, dragleave: leave, drop } }
}
