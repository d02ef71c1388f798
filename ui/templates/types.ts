// The template record, as stored in templates.json and carried in a market pack.
import type { PromptTemplate } from '@/brand/store'
import type { GraphDoc } from '@/canvas/engine'
import type { StylePreset } from '@/models/types'
import type { TaskRow } from '@/workbench/grid'
import type { StudioDraft } from '@/workbench/types'

export type TemplateKind = 'studio' | 'grid' | 'canvas'

export interface TemplateOrigin {
  kind: TemplateKind
  sourceId: string
  sourceName: string
  source?: 'market'
}

export type InputBind =
  | { target: 'node'; nodeId: string }
  | { target: 'row-cell'; rowId: string; cellIndex: number }
  | { target: 'studio'; field: 'prompt' | 'refs' }

export interface TemplateInput {
  id: string
  label: string
  type: 'text' | 'image'
  list: boolean
  required: boolean
  bind: InputBind
  hint?: string
  options?: string[]
  example?: string
}

export interface TemplateAsset {
  id: string
  name: string
  mimeType: string
  path: string
}

export interface TemplateEngine {
  nodeTypes: string[]
  minApp: string
}

export interface TemplateFlags {
  confirmAutoPass: boolean
  maxDelaySec: number
  networkNodes: number
}

export interface ModelChoice {
  vendor: string
  model: string
}

export interface TemplateSubmission {
  id: string
  status: string
  updatedAt: number
}

export type TemplateWorkflow = { doc: GraphDoc } | { row: TaskRow } | { draft: StudioDraft }

export interface TemplatePack {
  version: 1
  id: string
  name: string
  summary: string
  kind: TemplateKind
  createdAt: number
  updatedAt: number
  origin: TemplateOrigin
  inputs: TemplateInput[]
  workflow: TemplateWorkflow
  assets: TemplateAsset[]
  embeddedRows: TaskRow[]
  embeddedStyles: StylePreset[]
  embeddedTemplates: PromptTemplate[]
  engine: TemplateEngine
  flags: TemplateFlags
  cover?: string
  favorite?: true
  tags?: string[]
  modelOverrides?: Record<string, ModelChoice>
  submission?: TemplateSubmission
}

export interface TemplatesFile {
  version: 1
  items: TemplatePack[]
}

export interface AnswerImage {
  path: string
  name: string
  mimeType: string
}

export type TemplateAnswer = string | AnswerImage[]
export type TemplateAnswers = Record<string, TemplateAnswer>

export function workflowDraft(pack: Pick<TemplatePack, 'workflow'>): StudioDraft | undefined {
  return 'draft' in pack.workflow ? pack.workflow.draft : undefined
}

export function workflowRow(pack: Pick<TemplatePack, 'workflow'>): TaskRow | undefined {
  return 'row' in pack.workflow ? pack.workflow.row : undefined
}

export function workflowDoc(pack: Pick<TemplatePack, 'workflow'>): GraphDoc | undefined {
  return 'doc' in pack.workflow ? pack.workflow.doc : undefined
}

export interface TemplateRunResult {
  images: { kind: 'image'; path: string; mimeType: string }[]
  texts: { kind: 'text'; value: string }[]
}
