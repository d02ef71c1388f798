// The editor's canvas store: graphs.json held in the page, written 500 ms after a change;
// the current canvas with its undo history; every edit of the current canvas passes
// beforeEdit first.
import { reactive } from 'vue'
import { cloneData } from '@/platform/clone'
import { delayedFile } from '@/workbench/delayed-file'
import {
  MAX_GRAPHS,
  emptyGraphStore,
  engineTexts,
  graphStoreFile,
  newGraphDoc,
  newGraphGroup,
  normalizeGraph,
  type GraphDoc,
  type GraphGroup,
  type GraphStoreFile,
} from '../engine'
import { canvasTexts } from './texts'

export const GRAPH_WRITE_DELAY_MS = 500
const MAX_UNDO = 100

type Snapshot = Pick<GraphDoc, 'name' | 'nodes' | 'edges'>

export interface CanvasStoreOptions {
  onError: (e: unknown) => void
  /** Told the name of the copy kept of a graphs.json that did not read. */
  onBroken?: (copyName: string) => void
  /**
   * Asked before a canvas changes; false holds the change, and `resume` makes it later
   * (a shared canvas waits for the user's word).
   */
  mayEdit?: (doc: GraphDoc, resume: () => void) => boolean
  /** Told of every canvas removed. */
  onRemoved?: (id: string) => void
}

export function createCanvasStore(opts: CanvasStoreOptions) {
  const file = delayedFile(graphStoreFile, opts.onError, GRAPH_WRITE_DELAY_MS)
  const state = reactive({ loaded: false, data: emptyGraphStore() as GraphStoreFile, canUndo: false, canRedo: false })
  let undo: Snapshot[] = []
  let redo: Snapshot[] = []
  let lastKey = ''

  const save = () => {
    if (state.loaded) file.schedule(state.data)
  }
  const syncFlags = () => {
    state.canUndo = undo.length > 0
    state.canRedo = redo.length > 0
  }
  const resetHistory = () => {
    undo = []
    redo = []
    lastKey = ''
    syncFlags()
  }
  const snapshot = (doc: GraphDoc): Snapshot => cloneData({ name: doc.name, nodes: doc.nodes, edges: doc.edges })

  function current(): GraphDoc | undefined {
    return state.data.graphs.find((g) => g.id === state.data.currentId)
  }

  async function load(): Promise<void> {
    const data = await file.load()
    if (graphStoreFile.broken) {
      let copy = ''
      try {
        copy = await graphStoreFile.backupNow()
      } catch (e) {
        opts.onError(e)
      }
      opts.onBroken?.(copy)
    }
    state.data = data
    state.loaded = true
    resetHistory()
  }

  /** The one gate of every edit of a canvas; answers whether it may go ahead now. */
  function beforeEdit(doc: GraphDoc | undefined, resume: () => void = () => {}): doc is GraphDoc {
    return doc !== undefined && (opts.mayEdit?.(doc, resume) ?? true)
  }

  /**
   * Changes the current canvas. Edits with the same `mergeKey` in a row (typing in one
   * field, say) make one undo step.
   */
  function edit(change: (doc: GraphDoc) => void, mergeKey = ''): boolean {
    const doc = current()
    if (!beforeEdit(doc, () => edit(change, mergeKey))) return false
    if (!mergeKey || mergeKey !== lastKey) {
      undo.push(snapshot(doc))
      if (undo.length > MAX_UNDO) undo.shift()
    }
    lastKey = mergeKey
    redo = []
    change(doc)
    doc.updatedAt = Date.now()
    syncFlags()
    save()
    return true
  }

  function restore(from: Snapshot[], to: Snapshot[]): void {
    const doc = current()
    if (!doc || from.length === 0 || !beforeEdit(doc, () => restore(from, to))) return
    const snap = from.pop()!
    to.push(snapshot(doc))
    Object.assign(doc, cloneData(snap), { updatedAt: Date.now() })
    lastKey = ''
    syncFlags()
    save()
  }

  /** Moves without an undo step and without the edit gate: the view's own pan and zoom. */
  function setViewport(viewport: GraphDoc['viewport']): void {
    const doc = current()
    if (!doc) return
    doc.viewport = { ...viewport }
    save()
  }

  function select(id: string): void {
    if (state.data.currentId === id) return
    state.data.currentId = id
    resetHistory()
    save()
  }

  function firstGroup(): GraphGroup {
    if (state.data.groups.length === 0) state.data.groups.push(newGraphGroup(engineTexts.defaultGroup))
    return state.data.groups[0]
  }

  /** A new empty canvas, made current; throws "最多 50 张画布" at the limit. */
  function addGraph(groupId?: string): GraphDoc {
    if (state.data.graphs.length >= MAX_GRAPHS) throw new Error(engineTexts.tooMany)
    const group = state.data.groups.find((g) => g.id === groupId) ?? firstGroup()
    const doc = newGraphDoc(group.id)
    state.data.graphs.push(doc)
    select(doc.id)
    save()
    return state.data.graphs[state.data.graphs.length - 1]
  }

  function renameGraph(id: string, name: string): void {
    const doc = state.data.graphs.find((g) => g.id === id)
    if (!doc) return
    if (id === state.data.currentId) {
      edit((d) => (d.name = name), `name:${id}`)
      return
    }
    if (!beforeEdit(doc, () => renameGraph(id, name))) return
    doc.name = name
    doc.updatedAt = Date.now()
    save()
  }

  function removeGraph(id: string): void {
    const i = state.data.graphs.findIndex((g) => g.id === id)
    if (i < 0) return
    state.data.graphs.splice(i, 1)
    opts.onRemoved?.(id)
    if (state.data.currentId === id) {
      state.data.currentId = state.data.graphs[Math.min(i, state.data.graphs.length - 1)]?.id ?? ''
      resetHistory()
    }
    save()
  }

  function addGroup(name: string = canvasTexts.newGroup): GraphGroup {
    const group = newGraphGroup(name)
    state.data.groups.push(group)
    save()
    return group
  }

  function renameGroup(id: string, name: string): void {
    const group = state.data.groups.find((g) => g.id === id)
    if (!group) return
    group.name = name
    save()
  }

  /** Removes the group with its canvases; the last group stays. */
  function removeGroup(id: string): void {
    if (state.data.groups.length <= 1) return
    state.data.groups = state.data.groups.filter((g) => g.id !== id)
    for (const g of state.data.graphs.filter((x) => x.groupId === id)) removeGraph(g.id)
    save()
  }

  function setGroupFlag(id: string, change: Partial<Pick<GraphGroup, 'shared' | 'collapsed'>>): void {
    const group = state.data.groups.find((g) => g.id === id)
    if (!group) return
    Object.assign(group, change)
    save()
  }

  function setGraphShared(id: string, shared: boolean): void {
    const doc = state.data.graphs.find((g) => g.id === id)
    if (!doc) return
    doc.shared = shared
    doc.updatedAt = Date.now()
    save()
  }

  /**
   * Takes in a canvas from elsewhere: normalised, into `groupId`, not shared; it replaces
   * the canvas of its id or is appended, becomes current and starts a fresh undo history.
   */
  function importGraph(canvas: unknown, groupId: string): GraphDoc {
    const group = state.data.groups.find((g) => g.id === groupId) ?? firstGroup()
    const doc = normalizeGraph(canvas, group.id)
    if (!doc) throw new Error(engineTexts.notRunnable)
    doc.groupId = group.id
    doc.shared = false
    const i = state.data.graphs.findIndex((g) => g.id === doc.id)
    if (i >= 0) state.data.graphs.splice(i, 1, doc)
    else {
      if (state.data.graphs.length >= MAX_GRAPHS) throw new Error(engineTexts.tooMany)
      state.data.graphs.push(doc)
    }
    state.data.currentId = doc.id
    resetHistory()
    save()
    return doc
  }

  return {
    state,
    load,
    current,
    beforeEdit,
    edit,
    undo: () => restore(undo, redo),
    redo: () => restore(redo, undo),
    setViewport,
    select,
    addGraph,
    renameGraph,
    removeGraph,
    addGroup,
    renameGroup,
    removeGroup,
    setGroupFlag,
    setGraphShared,
    importGraph,
    dirty: file.dirty,
    flush: file.flush,
    dispose: file.dispose,
  }
}

export type CanvasStore = ReturnType<typeof createCanvasStore>
