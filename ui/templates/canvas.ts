// The one seam through which templates reach the canvas engine. The engine registers
// its support when it loads; until then no node type is known, so a canvas template
// reads "需升级" and cannot run, and no canvas can be saved as a template.
import type { BrandKitsFile } from '@/brand/store'
import type { ModelCatalog, StylePreset } from '@/models/types'
import type { TaskRow } from '@/workbench/grid'
import type { FormFields, SlotCandidate, BuildArgs } from './save'
import type { CanvasDocLike, ModelChoice, TemplateAnswers, TemplatePack, TemplateRunResult } from './types'
import type { ModelStep } from './run'
import type { JobPreview } from './detail'

export interface TemplateRunContext {
  catalog: ModelCatalog
  styles: StylePreset[]
  webhooks: unknown[]
  brands: BrandKitsFile
}

/** What a canvas run hands back: its end comes through `onFinish`, or its promise settles. */
export interface CanvasRunHandle {
  cancel(): void
  promise: Promise<unknown>
}

export interface CanvasRunEnd {
  status: 'succeeded' | 'failed' | 'cancelled'
  result: TemplateRunResult
  /** The failure text of the run's first failed node; "" when none failed with an error. */
  error: string
}

export interface CanvasTemplateSupport {
  getNodeDef(type: string): unknown
  modelSteps(doc: CanvasDocLike): Omit<ModelStep, 'status' | 'use'>[]
  fill(
    pack: TemplatePack,
    answers: TemplateAnswers,
    extraPrompt: string,
    models: Record<string, ModelChoice>,
    catalog: ModelCatalog,
  ): { doc: CanvasDocLike; rows: TaskRow[] }
  run(pack: TemplatePack, filled: { doc: CanvasDocLike; rows: TaskRow[] }, ctx: TemplateRunContext, onEnd: (end: CanvasRunEnd) => void): CanvasRunHandle
  /** The first image node's model and sizes, the first text input as the prompt, the first image input's files. */
  preview(doc: CanvasDocLike): JobPreview
  candidates(doc: CanvasDocLike, ctx: unknown): SlotCandidate[]
  validate(doc: CanvasDocLike, ctx: unknown, f: FormFields): string[]
  hints(doc: CanvasDocLike): string[]
  build(doc: CanvasDocLike, ctx: unknown, args: BuildArgs): Promise<TemplatePack>
}

let support: CanvasTemplateSupport | null = null

export function registerCanvasTemplates(s: CanvasTemplateSupport | null): void {
  support = s
}

export function canvasTemplates(): CanvasTemplateSupport | null {
  return support
}
