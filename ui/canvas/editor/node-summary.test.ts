import { describe, expect, it } from 'vitest'
import type { TaskRow } from '@/workbench/grid'
import { graph, makeCtx, node } from '../engine/testing/graphs'
import { nodeSummary } from './node-summary'

const ctx = makeCtx({
  catalog: { models: [{ id: 'gpt-image-2', vendor: 'gpt', mode: 'image', providerKind: 'openai-image', label: 'GPT 图像', alias: '主力出图' }] },
  rows: [{ id: 'r1', name: '海报行' } as TaskRow],
  graphs: [graph([], [], { id: 'sub', name: '子画布' })],
})

describe('nodeSummary', () => {
  it.each([
    ['text on one line, cut at 40', node('a', 'input.text', { value: ' 第一行\n\n  第二行\t' + 'x'.repeat(60) }), ` 第一行 第二行 ${'x'.repeat(31)}`],
    ['no text', node('a', 'input.text'), ''],
    ['image count', node('a', 'input.image', { files: [{ path: 'a.png' }, { path: 'b.png' }] }), '2 张'],
    ['no images', node('a', 'input.image'), ''],
    ['style by id', node('a', 'input.style', { styleId: 'oil' }), '油画'],
    ['style gone', node('a', 'input.style', { styleId: 'gone' }), ''],
    ['saved prompt by id', node('a', 'input.template', { templateId: 't1' }), '模板'],
    ['model by its shown name', node('a', 'ai.image', { vendor: 'gpt', model: 'gpt-image-2' }), '主力出图'],
    ['model of another vendor keeps its id', node('a', 'ai.text', { vendor: 'ds', model: 'gpt-image-2' }), 'gpt-image-2'],
    ['folder', node('a', 'output.save', { dir: '/home/u/出图' }), '/home/u/出图'],
    ['robot with its platform', node('a', 'output.webhook', { webhookId: 'w1' }), '群 · 企微'],
    ['robot gone', node('a', 'output.webhook', { webhookId: 'w9' }), ''],
    ['delay', node('a', 'logic.delay', { seconds: 12 }), '12 秒'],
    ['delay not a number', node('a', 'logic.delay', { seconds: 'soon' }), '0 秒'],
    ['grid row by id', node('a', 'composite.row', { rowId: 'r1' }), '海报行'],
    ['canvas by id', node('a', 'composite.graph', { graphId: 'sub' }), '子画布'],
    ['no summary for a preview', node('a', 'output.preview'), ''],
    ['unknown node type', node('a', 'plugin.future', { value: 'x' }), ''],
  ])('%s', (_, n, want) => {
    expect(nodeSummary(n, ctx)).toBe(want)
  })
})
