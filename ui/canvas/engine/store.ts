// graphs.json and graph-runs.json: the canvases with their groups, and each canvas's last run.
import { dataFile } from '@/files/data-file'
import { makeId } from '@/files/media'
import { getNodeDef } from './registry'
import { engineTexts } from './texts'
import type { GraphDoc, GraphEdgeDoc, GraphGroup, GraphNodeDoc, GraphRunsFile, GraphStoreFile, NodeRunState, RunRecord } from './types'

export const GRAPHS_FILE = 'graphs.json'
export const GRAPH_RUNS_FILE = 'graph-runs.json'
export const CANVAS_FILES_DIR = 'canvas-files'
export const MAX_GRAPHS = 50

type Rec = Record<string, unknown>
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v)
const text = (v: unknown, fallback = '') => (typeof v === 'string' ? v : fallback)
const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback)
const time = (v: unknown, fallback: number) => Math.max(0, Math.round(num(v, fallback)))

export function newGraphGroup(name: string): GraphGroup {
  return { id: makeId('group'), name, shared: false, collapsed: false }
}

export function newGraphDoc(groupId: string, name: string = engineTexts.untitledGraph, now = Date.now()): GraphDoc {
  return {
    version: 1,
    id: makeId('graph'),
    name,
    groupId,
    shared: false,
    createdAt: now,
    updatedAt: now,
    nodes: [],
    edges: [],
    viewport: { x: 0, y: 0, zoom: 1 },
  }
}

/** A node of the type with its default settings and label as title. */
export function newGraphNode(type: string, position: { x: number; y: number }): GraphNodeDoc {
  const def = getNodeDef(type)
  return { id: makeId('node'), type, title: def?.label ?? type, config: def?.defaults() ?? {}, bypass: false, position: { ...position } }
}

export function normalizeNode(v: unknown): GraphNodeDoc | null {
  if (!isRec(v)) return null
  const id = text(v.id).trim()
  const type = text(v.type).trim()
  if (!id || !type) return null
  const def = getNodeDef(type)
  const pos = isRec(v.position) ? v.position : {}
  // Unknown types keep their settings untouched, to be run by a later version.
  const config = isRec(v.config) ? v.config : {}
  return {
    id,
    type,
    title: text(v.title, def?.label ?? type),
    config: def ? { ...def.defaults(), ...config } : config,
    bypass: v.bypass === true,
    position: { x: num(pos.x, 0), y: num(pos.y, 0) },
  }
}

function normalizeEdge(v: unknown, nodeIds: ReadonlySet<string>): GraphEdgeDoc | null {
  if (!isRec(v) || !isRec(v.from) || !isRec(v.to)) return null
  const from = { node: text(v.from.node), port: text(v.from.port) }
  const to = { node: text(v.to.node), port: text(v.to.port) }
  if (!nodeIds.has(from.node) || !nodeIds.has(to.node)) return null
  return { id: text(v.id) || makeId('edge'), from, to }
}

/** The canvas in its normal form; node ids are made unique and edges to missing nodes dropped. */
export function normalizeGraph(v: unknown, fallbackGroup: string, now = Date.now()): GraphDoc | null {
  if (!isRec(v)) return null
  const id = text(v.id).trim()
  if (!id) return null
  const nodes: GraphNodeDoc[] = []
  const seen = new Set<string>()
  for (const raw of Array.isArray(v.nodes) ? v.nodes : []) {
    const n = normalizeNode(raw)
    if (n && !seen.has(n.id)) {
      seen.add(n.id)
      nodes.push(n)
    }
  }
  const edges: GraphEdgeDoc[] = []
  const edgeIds = new Set<string>()
  for (const raw of Array.isArray(v.edges) ? v.edges : []) {
    const e = normalizeEdge(raw, seen)
    if (!e) continue
    if (edgeIds.has(e.id)) e.id = makeId('edge')
    edgeIds.add(e.id)
    edges.push(e)
  }
  const vp = isRec(v.viewport) ? v.viewport : {}
  const createdAt = time(v.createdAt, now)
  // Fields of later versions stay as stored.
  const doc: GraphDoc = {
    ...(v as Partial<GraphDoc>),
    version: 1,
    id,
    name: text(v.name, engineTexts.untitledGraph),
    groupId: text(v.groupId) || fallbackGroup,
    shared: v.shared === true,
    createdAt,
    updatedAt: time(v.updatedAt, createdAt),
    nodes,
    edges,
    viewport: { x: num(vp.x, 0), y: num(vp.y, 0), zoom: Math.min(4, Math.max(0.1, num(vp.zoom, 1))) },
  }
  return doc
}

function normalizeGroup(v: unknown): GraphGroup | null {
  if (!isRec(v)) return null
  const id = text(v.id).trim()
  if (!id) return null
  return { id, name: text(v.name, engineTexts.defaultGroup), shared: v.shared === true, collapsed: v.collapsed === true }
}

export function emptyGraphStore(): GraphStoreFile {
  const group = newGraphGroup(engineTexts.defaultGroup)
  return { version: 1, groups: [group], graphs: [], currentId: '' }
}

/** Any stored value in the normal form; throws for what is no store at all. */
export function parseGraphStore(raw: unknown): GraphStoreFile {
  const value = typeof raw === 'string' ? (JSON.parse(raw) as unknown) : raw
  if (!isRec(value)) throw new Error('not a canvas store')
  const groups: GraphGroup[] = []
  for (const g of Array.isArray(value.groups) ? value.groups : []) {
    const group = normalizeGroup(g)
    if (group && !groups.some((x) => x.id === group.id)) groups.push(group)
  }
  if (groups.length === 0) groups.push(newGraphGroup(engineTexts.defaultGroup))
  const groupIds = new Set(groups.map((g) => g.id))
  const graphs: GraphDoc[] = []
  for (const raw of Array.isArray(value.graphs) ? value.graphs : []) {
    const doc = normalizeGraph(raw, groups[0].id)
    if (!doc || graphs.some((g) => g.id === doc.id)) continue
    if (!groupIds.has(doc.groupId)) doc.groupId = groups[0].id
    graphs.push(doc)
    if (graphs.length >= MAX_GRAPHS) break
  }
  const currentId = text(value.currentId)
  return { version: 1, groups, graphs, currentId: graphs.some((g) => g.id === currentId) ? currentId : (graphs[0]?.id ?? '') }
}

export const graphStoreFile = dataFile<GraphStoreFile>(GRAPHS_FILE, parseGraphStore, emptyGraphStore)

/** The stored canvases; a missing or broken file reads as none (see graphStoreFile.broken). */
export function readGraphStore(): Promise<GraphStoreFile> {
  return graphStoreFile.read()
}

export async function writeGraphStore(file: GraphStoreFile): Promise<void> {
  if (file.graphs.length > MAX_GRAPHS) throw new Error(engineTexts.tooMany)
  await graphStoreFile.write(file)
}

// ---------- last runs ----------

const NODE_STATUSES = new Set(['pending', 'running', 'waiting', 'succeeded', 'failed', 'skipped', 'cancelled'])

function normalizeRun(v: unknown): RunRecord | null {
  if (!isRec(v) || !isRec(v.nodes)) return null
  const status = text(v.status)
  if (status !== 'succeeded' && status !== 'failed' && status !== 'cancelled') return null
  const nodes: Record<string, NodeRunState> = {}
  for (const [id, s] of Object.entries(v.nodes)) {
    if (!isRec(s) || !NODE_STATUSES.has(text(s.status))) continue
    nodes[id] = s as unknown as NodeRunState
  }
  const rec: RunRecord = { id: text(v.id), graphId: text(v.graphId), status, startedAt: time(v.startedAt, 0), nodes }
  if (typeof v.finishedAt === 'number') rec.finishedAt = time(v.finishedAt, 0)
  if (typeof v.error === 'string') rec.error = v.error
  return rec
}

export function parseGraphRuns(raw: unknown): GraphRunsFile {
  const runs: Record<string, RunRecord> = {}
  if (isRec(raw) && isRec(raw.runs)) {
    for (const [id, r] of Object.entries(raw.runs)) {
      const rec = normalizeRun(r)
      if (rec) runs[id] = rec
    }
  }
  return { version: 1, runs }
}

export const graphRunsFile = dataFile<GraphRunsFile>(GRAPH_RUNS_FILE, parseGraphRuns, () => ({ version: 1, runs: {} }))

export function readGraphRuns(): Promise<GraphRunsFile> {
  return graphRunsFile.read()
}

// Runs finish one at a time into the file, so two close runs do not lose each other.
let runsWrite: Promise<void> = Promise.resolve()

/** Keeps the record as its canvas's last run; canvases no longer stored are dropped when ids are given. */
export function saveLastRun(record: RunRecord, keepIds?: ReadonlySet<string>): Promise<void> {
  runsWrite = runsWrite.then(async () => {
    const file = await readGraphRuns()
    file.runs[record.graphId] = record
    if (keepIds) for (const id of Object.keys(file.runs)) if (!keepIds.has(id) && id !== record.graphId) delete file.runs[id]
    await graphRunsFile.write(file)
  })
  const done = runsWrite
  runsWrite = runsWrite.catch(() => {})
  return done
}
