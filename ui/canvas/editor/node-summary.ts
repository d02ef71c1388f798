// The one line a node card shows under its title: the gist of its settings, named as the
// user knows them (a style's, template's, model's, robot's, row's or canvas's name).
import { modelDisplayName } from '@/models/catalog'
import { webhookPlatformLabel } from '@/webhooks/form'
import type { GraphCtx, GraphNodeDoc } from '../engine'
import { canvasTexts as T } from './texts'

export type SummaryCtx = Pick<GraphCtx, 'catalog' | 'styles' | 'templates' | 'rows' | 'webhooks' | 'graphs'>

export function nodeSummary(n: GraphNodeDoc, ctx: SummaryCtx): string {
  const c = n.config
  const s = (v: unknown) => (typeof v === 'string' ? v : '')
  switch (n.type) {
    case 'input.text':
      return s(c.value).replace(/\s+/g, ' ').slice(0, 40)
    case 'input.image':
      return Array.isArray(c.files) && c.files.length > 0 ? T.imageCount(c.files.length) : ''
    case 'input.style':
      return ctx.styles.find((x) => x.id === c.styleId)?.name ?? ''
    case 'input.template':
      return ctx.templates.find((x) => x.id === c.templateId)?.name ?? ''
    case 'ai.image':
    case 'ai.text': {
      const m = ctx.catalog.models.find((x) => x.vendor === c.vendor && x.id === c.model)
      return m ? modelDisplayName(m) : s(c.model)
    }
    case 'output.save':
      return s(c.dir)
    case 'output.webhook': {
      const w = ctx.webhooks.find((x) => x.id === c.webhookId)
      return w ? `${w.name} · ${webhookPlatformLabel(w.platform)}` : ''
    }
    case 'logic.delay':
      return T.delaySeconds(Number(c.seconds) || 0)
    case 'composite.row':
      return ctx.rows.find((r) => r.id === c.rowId)?.name ?? ''
    case 'composite.graph':
      return ctx.graphs.find((g) => g.id === c.graphId)?.name ?? ''
    default:
      return ''
  }
}
