import { describe, expect, it } from 'vitest'
import { compileGraph } from './compile'
import { allNodeDefs, getNodeDef } from './registry'
import { graph, imageModel, makeCtx, node } from './testing/graphs'
import type { GraphDoc } from './types'

describe('node registry', () => {
  it('knows exactly the fourteen types with their labels', () => {
    expect(allNodeDefs().map((d) => [d.type, d.label])).toEqual([
      ['input.text', '文本'],
      ['input.image', '图片'],
      ['input.style', '风格'],
      ['input.template', '提示词模板'],
      ['ai.image', '生图'],
      ['ai.text', '生文'],
      ['process.image.watermark', '水印'],
      ['output.save', '保存到文件夹'],
      ['output.webhook', '群机器人'],
      ['output.preview', '预览'],
      ['logic.confirm', '人工确认'],
      ['logic.delay', '延时'],
      ['composite.row', '多维表任务'],
      ['composite.graph', '引用画布'],
    ])
    expect(getNodeDef('ai.video')).toBeUndefined()
    expect(getNodeDef('ai.image')?.inputs.map((p) => p.id)).toEqual(['prompt', 'refs', 'style'])
    // Defaults are fresh objects each time.
    expect(getNodeDef('input.image')!.defaults()).not.toBe(getNodeDef('input.image')!.defaults())
  })
})

const prompt = node('p', 'input.text', { value: 'a cat' })
const img = (config: Record<string, unknown> = imageModel, extra = {}) => node('i', 'ai.image', config, extra)
const preview = (id = 'v') => node(id, 'output.preview')

describe('compileGraph', () => {
  const other: GraphDoc = graph([node('x', 'composite.graph', { graphId: 'g1' })], [], { id: 'g2', name: '另一张' })
  // g3 runs g4 twice: a canvas met twice on two branches is no loop.
  const twice: GraphDoc = graph([node('x', 'composite.graph', { graphId: 'g4' }), node('y', 'composite.graph', { graphId: 'g4' })], [], { id: 'g3', name: '两次' })
  const leaf: GraphDoc = graph([node('t', 'input.text', { value: 'leaf' })], [], { id: 'g4', name: '末端' })
  const ctx = makeCtx({ graphs: [other, twice, leaf], rows: [] })

  it.each<[string, GraphDoc, string[]]>([
    ['a sound canvas', graph([prompt, img(), preview()], ['p.text>i.prompt', 'i.images>v.items']), []],
    ['an image input without files', graph([node('a', 'input.image')]), ['先加图片']],
    ['a row that was deleted, untitled', graph([node('r', 'composite.row', { rowId: 'gone' }, { title: '' })]), ['「多维表任务」任务已删除']],
    ['a row that was deleted, titled', graph([node('r', 'composite.row', { rowId: 'gone' }, { title: '周报' })]), ['「周报」任务已删除']],
    ['an unknown type', graph([node('u', 'ai.video', {}, { title: '视频' })]), ['「视频」是未知节点，需升级后才能运行']],
    ['a cycle', graph([preview('a'), preview('b')], ['a.items>b.items', 'b.items>a.items']), ['节点连成了环，无法确定先后']],
    ['a canvas that refers back to itself', graph([node('c', 'composite.graph', { graphId: 'g2' })]), ['「引用画布」引用的画布又引用回来，形成了环']],
    ['a canvas whose canvas uses a third one twice', graph([node('c', 'composite.graph', { graphId: 'g3' })]), []],
    ['an edge to a missing port', graph([prompt, img()], ['p.text>i.nose']), ['有连线接在不存在的节点或端口上', '「生图」没有接提示词']],
    ['a style into the prompt', graph([node('s', 'input.style', { styleId: 'oil' }), img()], ['s.style>i.prompt']), ['「风格」的输出不能接到「生图」的这个输入']],
    ['no prompt and no model', graph([img({})]), ['「生图」没有接提示词', '「生图」未选模型']],
    ['a model no longer listed', graph([prompt, img({ vendor: 'gpt', model: 'old' })], ['p.text>i.prompt']), ['「生图」的模型不在模型列表中']],
    ['deleted style, saved prompt, robot and canvas', graph([
      node('s', 'input.style', { styleId: 'gone' }),
      node('t', 'input.template', { templateId: 'gone' }),
      node('w', 'output.webhook', { webhookId: 'gone' }),
      node('g', 'composite.graph', { graphId: 'gone' }),
    ], ['s.style>w.items']), ['「风格」的输出不能接到「群机器人」的这个输入', '「风格」的风格已删除', '「提示词模板」的提示词模板已删除', '「群机器人」的群机器人已删除', '「引用画布」引用的画布已删除']],
    ['a save node without folder, a watermark without mark', graph([prompt, node('s', 'output.save'), node('m', 'process.image.watermark')], ['p.text>s.items']), ['「保存到文件夹」未选文件夹', '「水印」未选水印图片']],
    ['a bypassed node is not checked', graph([img({}, { bypass: true })]), []],
  ])('%s', (_n, doc, messages) => {
    const result = compileGraph(doc, ctx)
    expect(result.errors.filter((e) => !e.warning).map((e) => e.message)).toEqual(messages)
    expect(result.ok).toBe(messages.length === 0)
  })

  it('warns about an output with no input without failing, and orders nodes after their sources', () => {
    const doc = graph([preview('v'), img(), prompt, preview('lonely')], ['i.images>v.items', 'p.text>i.prompt'])
    const result = compileGraph(doc, ctx)
    expect(result.ok).toBe(true)
    expect(result.errors).toEqual([{ message: '「预览」没有接输入', warning: true, nodeId: 'lonely' }])
    expect(result.order.indexOf('p')).toBeLessThan(result.order.indexOf('i'))
    expect(result.order.indexOf('i')).toBeLessThan(result.order.indexOf('v'))
    // A node without a title is named by its type.
    const untitled = compileGraph(graph([node('u', 'output.preview', {}, { title: '' })], []), ctx)
    expect(untitled.errors.map((e) => e.message)).toEqual(['「预览」没有接输入'])
  })
})
