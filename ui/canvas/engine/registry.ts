// The node types a canvas may hold: their labels, ports and default settings.
import type { ItemKind } from './types'

export interface PortDef {
  id: string
  label: string
  /** Inputs: what the port takes. Outputs: what it gives. */
  kinds: readonly ItemKind[]
}

export type NodeCategory = 'input' | 'ai' | 'process' | 'output' | 'logic' | 'composite'

export interface NodeDef {
  type: string
  label: string
  category: NodeCategory
  inputs: readonly PortDef[]
  outputs: readonly PortDef[]
  defaults: () => Record<string, unknown>
}

const ALL: readonly ItemKind[] = ['text', 'image']
const port = (id: string, label: string, kinds: readonly ItemKind[]): PortDef => ({ id, label, kinds })
const itemsIn = port('items', '内容', ALL)
const itemsOut = port('items', '内容', ALL)
const passOn = { inputs: [itemsIn], outputs: [itemsOut] }

const DEFS: readonly NodeDef[] = [
  { type: 'input.text', label: '文本', category: 'input', inputs: [], outputs: [port('text', '文本', ['text'])], defaults: () => ({ value: '', multiline: true }) },
  { type: 'input.image', label: '图片', category: 'input', inputs: [], outputs: [port('images', '图片', ['image'])], defaults: () => ({ files: [] }) },
  { type: 'input.style', label: '风格', category: 'input', inputs: [], outputs: [port('style', '风格', ['style'])], defaults: () => ({ styleId: '' }) },
  { type: 'input.template', label: '提示词模板', category: 'input', inputs: [], outputs: [port('text', '文本', ['text'])], defaults: () => ({ templateId: '' }) },
  {
    type: 'ai.image',
    label: '生图',
    category: 'ai',
    inputs: [port('prompt', '提示词', ['text']), port('refs', '参考图', ['image']), port('style', '风格', ['style'])],
    outputs: [port('images', '图片', ['image'])],
    defaults: () => ({ vendor: '', model: '', aspectRatio: '', imageResolution: '', imageQuality: '' }),
  },
  {
    type: 'ai.text',
    label: '生文',
    category: 'ai',
    inputs: [port('prompt', '提示词', ['text']), port('images', '图片', ['image'])],
    outputs: [port('text', '文本', ['text'])],
    defaults: () => ({ vendor: '', model: '' }),
  },
  {
    type: 'process.image.watermark',
    label: '水印',
    category: 'process',
    inputs: [port('images', '图片', ['image'])],
    outputs: [port('images', '图片', ['image'])],
    defaults: () => ({ markFile: null }),
  },
  { type: 'output.save', label: '保存到文件夹', category: 'output', ...passOn, defaults: () => ({ dir: '' }) },
  { type: 'output.webhook', label: '群机器人', category: 'output', ...passOn, defaults: () => ({ webhookId: '', mentionAll: false, attachOriginal: false }) },
  { type: 'output.preview', label: '预览', category: 'output', ...passOn, defaults: () => ({}) },
  { type: 'logic.confirm', label: '人工确认', category: 'logic', ...passOn, defaults: () => ({}) },
  { type: 'logic.delay', label: '延时', category: 'logic', ...passOn, defaults: () => ({ seconds: 5 }) },
  {
    type: 'composite.row',
    label: '多维表任务',
    category: 'composite',
    inputs: [port('text', '文本', ['text']), port('images', '图片', ['image'])],
    outputs: [itemsOut],
    defaults: () => ({ rowId: '' }),
  },
  {
    type: 'composite.graph',
    label: '引用画布',
    category: 'composite',
    inputs: [port('text', '文本', ['text']), port('images', '图片', ['image'])],
    outputs: [itemsOut],
    defaults: () => ({ graphId: '' }),
  },
]

const BY_TYPE = new Map(DEFS.map((d) => [d.type, d]))

export const NODE_TYPES: readonly string[] = DEFS.map((d) => d.type)

export function getNodeDef(type: string): NodeDef | undefined {
  return BY_TYPE.get(type)
}

export function allNodeDefs(): readonly NodeDef[] {
  return DEFS
}

/** Nodes whose work is paid AI calls or runs a grid row. */
export function isAiType(type: string): boolean {
  return type === 'ai.image' || type === 'ai.text' || type === 'composite.row'
}

/** Nodes whose results are kept in the page's cache. */
export function isCachedType(type: string): boolean {
  return type === 'ai.image' || type === 'ai.text' || type === 'composite.row' || type === 'composite.graph'
}

export function canFlow(from: readonly ItemKind[], to: readonly ItemKind[]): boolean {
  return from.some((k) => to.includes(k))
}
