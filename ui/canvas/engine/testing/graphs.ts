// Small canvases and a context for the engine's tests.
import type { ModelEntry } from '@/models/types'
import { getNodeDef } from '../registry'
import type { GraphCtx, GraphDoc, GraphEdgeDoc, GraphNodeDoc } from '../types'

export const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='

const image = (id: string): ModelEntry => ({ id, vendor: 'gpt', mode: 'image', providerKind: 'openai-image', label: id })
const text = (id: string): ModelEntry => ({ id, vendor: 'ds', mode: 'text', providerKind: 'openai-chat', label: id, chat: true })

export function node(id: string, type: string, config: Record<string, unknown> = {}, extra: Partial<GraphNodeDoc> = {}): GraphNodeDoc {
  const def = getNodeDef(type)
  return { id, type, title: def?.label ?? type, config: { ...(def?.defaults() ?? {}), ...config }, bypass: false, position: { x: 0, y: 0 }, ...extra }
}

/** "a.text>b.prompt" */
export function edge(spec: string): GraphEdgeDoc {
  const [from, to] = spec.split('>')
  const [fn, fp] = from.split('.')
  const [tn, tp] = to.split('.')
  return { id: `e-${spec}`, from: { node: fn, port: fp }, to: { node: tn, port: tp } }
}

export function graph(nodes: GraphNodeDoc[], edges: string[] = [], extra: Partial<GraphDoc> = {}): GraphDoc {
  return {
    version: 1,
    id: 'g1',
    name: '测试画布',
    groupId: 'grp',
    shared: false,
    createdAt: 1,
    updatedAt: 1,
    nodes,
    edges: edges.map(edge),
    viewport: { x: 0, y: 0, zoom: 1 },
    ...extra,
  }
}

export const imageModel = { vendor: 'gpt', model: 'gpt-image-2' }
export const textModel = { vendor: 'ds', model: 'chat-a' }

export function makeCtx(extra: Partial<GraphCtx> = {}): GraphCtx {
  return {
    catalog: { models: [image('gpt-image-2'), text('chat-a')] },
    styles: [{ id: 'oil', name: '油画', suffix: 'oil painting' }],
    templates: [{ id: 't1', name: '模板', text: 'saved words', createdAt: 0 }],
    rows: [],
    webhooks: [
      { id: 'w1', name: '群', platform: 'wecom', keyword: '', hasUrl: true, hasSecret: false, hasAppSecret: false, canSendImages: true },
    ],
    graphs: [],
    brands: [],
    ...extra,
  }
}
