// What the grid and the canvas editor share of the work import: refresh the peers' lists
// on mount and on return, ask "copy or overwrite" for a work cloned before, clone, let
// the view insert the work, record where it came from.
import { onActivated, onMounted, ref } from 'vue'
import { toastError, toastSuccess } from '@/components/ui/toast'
import { errorText } from '@/platform/error-text'
import { workTexts } from './texts'
import type { LanCloneMode, LanCloneResult, LanWorkImport, LanWorkItem, WorkKind } from './types'
import { cloneLanWork, findLanWorkImport, loadLanWorkCatalog, loadLanWorkImports, recordLanWorkImport, refreshLanWorks } from './works'

export interface LanImportView {
  kind: WorkKind
  /** The ids of the view's own works of that kind. */
  localIds: () => Iterable<string>
  /** Refuses a new work with its text (the canvas limit); null lets it go. */
  refuseNew?: () => string | null
  /** Puts the prepared work in place and answers its local id. */
  insert: (result: LanCloneResult, mode: LanCloneMode, localId: string | undefined) => string | Promise<string>
  /** Shows the work just added. */
  reveal?: (localId: string) => void
}

export interface ClonePrompt {
  item: LanWorkItem
  record: LanWorkImport
  name: string
}

/** The element whose data attribute (camel-cased key) holds exactly `value`; ids from peers are never put into a selector. */
export function byData(key: string, value: string): HTMLElement | undefined {
  const attr = `data-${key.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}`
  return [...document.querySelectorAll<HTMLElement>(`[${attr}]`)].find((el) => el.dataset[key] === value)
}

export function untitledFor(kind: WorkKind): string {
  return kind === 'canvas-graph' ? workTexts.untitledCanvas : workTexts.untitled
}

export function useLanWorkImport(view: LanImportView) {
  const prompt = ref<ClonePrompt | null>(null)
  const cloning = ref(false)
  let mounted = false

  onMounted(async () => {
    await loadLanWorkImports()
    mounted = true
    void loadLanWorkCatalog()
    void refreshLanWorks({ quiet: true })
  })
  // KeepAlive calls this on the first mount too; only a return refreshes again.
  onActivated(() => {
    if (mounted) void refreshLanWorks({ quiet: true })
  })

  async function clone(item: LanWorkItem, mode: LanCloneMode, localId?: string): Promise<void> {
    const refused = mode === 'overwrite' ? null : (view.refuseNew?.() ?? null)
    if (refused) return void toastError(refused)
    cloning.value = true
    let result: LanCloneResult
    try {
      result = await cloneLanWork({ peerId: item.peerId, kind: item.card.kind, remoteId: item.card.id, mode, overwriteLocalId: localId })
    } catch (e) {
      cloning.value = false
      return void toastError(errorText(e))
    }
    try {
      if (result.kind !== view.kind) return
      const id = await view.insert(result, mode, localId)
      await recordLanWorkImport({
        peerId: result.origin.peerId,
        remoteId: result.origin.remoteId,
        kind: result.kind,
        localId: id,
        alias: result.origin.alias,
        importedAt: Date.now(),
      })
      toastSuccess(workTexts.added)
      view.reveal?.(id)
    } catch (e) {
      toastError(errorText(e))
    } finally {
      cloning.value = false
    }
  }

  async function add(item: LanWorkItem): Promise<void> {
    if (cloning.value) return
    await loadLanWorkImports()
    const record = findLanWorkImport(item.peerId, item.card.id, item.card.kind, new Set(view.localIds()))
    if (record) {
      prompt.value = { item, record, name: item.card.name || untitledFor(item.card.kind) }
      return
    }
    await clone(item, 'copy')
  }

  function choose(mode: LanCloneMode): void {
    const p = prompt.value
    prompt.value = null
    if (p) void clone(p.item, mode, p.record.localId)
  }

  return {
    prompt,
    cloning,
    add,
    copyAgain: () => choose('copy'),
    overwrite: () => choose('overwrite'),
    closePrompt: () => (prompt.value = null),
    refresh: () => void refreshLanWorks(),
  }
}

export type LanImportFlow = ReturnType<typeof useLanWorkImport>
