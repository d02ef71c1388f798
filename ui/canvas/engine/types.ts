// The canvas record, its store files and what a run reports.
import type { BrandKit, PromptTemplate } from '@/brand/store'
import type { ModelCatalog, StylePreset } from '@/models/types'
import type { TaskRow } from '@/workbench/grid'
import type { WebhookPublic } from '@/webhooks/types'

export interface XY {
  x: number
  y: number
}

export interface GraphNodeDoc {
  id: string
  type: string
  title: string
  config: Record<string, unknown>
  bypass: boolean
  position: XY
}

export interface GraphEdgeDoc {
  id: string
  from: { node: string; port: string }
  to: { node: string; port: string }
}

export interface GraphViewport {
  x: number
  y: number
  zoom: number
}

export interface GraphDoc {
  version: 1
  id: string
  name: string
  groupId: string
  shared: boolean
  createdAt: number
  updatedAt: number
  nodes: GraphNodeDoc[]
  edges: GraphEdgeDoc[]
  viewport: GraphViewport
}

export interface GraphGroup {
  id: string
  name: string
  shared: boolean
  collapsed: boolean
}

export interface GraphStoreFile {
  version: 1
  groups: GraphGroup[]
  graphs: GraphDoc[]
  currentId: string
}

// ---------- values on ports ----------

export type ItemKind = 'text' | 'image' | 'style'

export type PortItem =
  | { kind: 'text'; value: string }
  | { kind: 'image'; path: string; mimeType: string }
  | { kind: 'style'; styleId: string }

export type PortValues = Record<string, PortItem[]>

// ---------- runs ----------

export type NodeRunStatus = 'pending' | 'running' | 'waiting' | 'succeeded' | 'failed' | 'skipped' | 'cancelled'
export type RunStatus = 'running' | 'succeeded' | 'failed' | 'cancelled'

export interface NodeRunState {
  status: NodeRunStatus
  error?: string
  /** A note that does not fail the node, e.g. images a robot could not take. */
  warning?: string
  /** A robot's own account of what reached the group. */
  receipt?: string
  outputs?: PortValues
  cached?: boolean
}

export interface RunRecord {
  id: string
  graphId: string
  status: RunStatus
  startedAt: number
  finishedAt?: number
  /** Why the run could not start or stopped. */
  error?: string
  /** A run that could not start: the nodes that kept it, each with its reason. */
  blocked?: Record<string, string>
  nodes: Record<string, NodeRunState>
}

export interface GraphRunsFile {
  version: 1
  runs: Record<string, RunRecord>
}

/** What a canvas compiles and runs against. */
export interface GraphCtx {
  catalog: Pick<ModelCatalog, 'models'>
  styles: readonly StylePreset[]
  /** Saved prompts. */
  templates: readonly PromptTemplate[]
  rows: readonly TaskRow[]
  webhooks: readonly WebhookPublic[]
  graphs: readonly GraphDoc[]
  brands: readonly BrandKit[]
}

export interface CompileIssue {
  message: string
  warning: boolean
  nodeId?: string
  edgeId?: string
}

export interface CompileResult {
  ok: boolean
  errors: CompileIssue[]
  /** Node ids in an order where each comes after the nodes it takes from (when there is no cycle). */
  order: string[]
}
