// What the grid and the canvas editor share about works that travel between colleagues:
// the import of a colleague's work (its list, copy or overwrite) and the question asked
// before a work this device shares is edited. A work is shared by its own switch or its
// group's; a "继续编辑" holds until its sharing goes off.
import { computed, shallowRef, watch } from 'vue'
import { useLanWorkImport, type LanImportView } from './work-flow'
import { clearSharedEditConfirmed, listLanWorkCards, markSharedEditConfirmed, needsSharedEditConfirm, useLanWorks } from './works'

export interface SharedWork {
  id: string
  groupId: string
  shared: boolean
}

export interface SharedWorkView<W extends SharedWork> extends Omit<LanImportView, 'localIds'> {
  works: () => readonly W[]
  groups: () => readonly { id: string; shared: boolean }[]
  /** After the user declined a held edit (the canvas forgets a drag it already drew). */
  onDropEdit?: () => void
}

export function useSharedWork<W extends SharedWork>(view: SharedWorkView<W>) {
  const lan = useLanWorkImport({ ...view, localIds: () => view.works().map((w) => w.id) })
  const lanWorks = useLanWorks()
  const lanItems = computed(() => listLanWorkCards(view.kind))

  const isShared = (w: W) => w.shared || view.groups().some((g) => g.id === w.groupId && g.shared)
  /** Whether an edit of `w` waits for the user's word. */
  const guarded = (w: W) => needsSharedEditConfirm(w.id, isShared(w))

  /** The edit that waits; `resume` carries it out on the user's word. */
  const ask = shallowRef<{ id: string; resume?: () => void } | null>(null)

  /** Lets an edit of `w` go on, or holds it and asks first. */
  function mayEdit(w: W, resume?: () => void): boolean {
    if (!guarded(w)) return true
    ask.value = { id: w.id, resume }
    return false
  }
  function confirmEdit(): void {
    const held = ask.value
    ask.value = null
    if (!held) return
    markSharedEditConfirmed(held.id)
    held.resume?.()
  }
  function dropEdit(): void {
    ask.value = null
    view.onDropEdit?.()
  }

  watch(
    () => view.works().map((w) => `${w.id}:${isShared(w)}`).join('|'),
    () => {
      for (const w of view.works()) if (!isShared(w)) clearSharedEditConfirmed(w.id)
    },
  )

  return {
    lan,
    lanItems,
    lanRefreshing: computed(() => lanWorks.workRefreshing),
    guarded,
    mayEdit,
    editOpen: computed(() => ask.value !== null),
    confirmEdit,
    dropEdit,
  }
}

export type SharedWorkFlow = ReturnType<typeof useSharedWork>
