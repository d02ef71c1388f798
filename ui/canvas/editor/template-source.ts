// What the save-as-template sheet gets from the canvas editor.
import { cloneData } from '@/platform/clone'
import { imagesOf } from '../engine/work'
import type { GraphCtx, GraphDoc, RunRecord } from '../engine'

export interface CanvasTemplateSource {
  source: 'canvas'
  doc: GraphDoc
  ctx: GraphCtx
  /** The image outputs of every node of the last run. */
  covers: { kind: 'image'; path: string }[]
}

export function canvasTemplateSource(doc: GraphDoc, ctx: GraphCtx, lastRun: RunRecord | null | undefined): CanvasTemplateSource {
  const seen = new Set<string>()
  const covers: CanvasTemplateSource['covers'] = []
  for (const node of doc.nodes) {
    for (const item of imagesOf(Object.values(lastRun?.nodes[node.id]?.outputs ?? {}).flat())) {
      if (seen.has(item.path)) continue
      seen.add(item.path)
      covers.push({ kind: 'image', path: item.path })
    }
  }
  return { source: 'canvas', doc: cloneData(doc), ctx: cloneData(ctx), covers }
}

declare module '@/workbench/template-host' {
  interface SaveTemplateSources {
    canvas: CanvasTemplateSource
  }
}
