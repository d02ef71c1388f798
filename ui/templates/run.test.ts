import { beforeEach, describe, expect, it, vi } from 'vitest'
import { resetBridge } from '@/platform/testing/fake-bridge'
import { compareVersions, expandBatch, fillTemplateWorkflow, modelChoicesOf, resolveTemplateModels, templateRunnable } from './run'
import { draft, model, pack, row } from './testing/fixtures'
import type { TemplateInput } from './types'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

beforeEach(() => resetBridge())

const catalog = (...models: ReturnType<typeof model>[]) => ({ version: 1, models, styles: [] })
const studioPack = (d = draft(), inputs: TemplateInput[] = []) => pack('p', { workflow: { draft: d }, inputs })

describe('model steps', () => {
  it.each([
    ['its own model', [model('openai', 'img-1'), model('openai', 'img-2')], undefined, 'ok', 'openai/img-1'],
    ['an override that fits', [model('openai', 'img-1'), model('openai', 'img-2')], { studio: { vendor: 'openai', model: 'img-2' } }, 'override', 'openai/img-2'],
    ['an override no longer listed: its own', [model('openai', 'img-1')], { studio: { vendor: 'openai', model: 'gone' } }, 'ok', 'openai/img-1'],
    ['swapped within the vendor before another vendor', [model('google', 'g-1'), model('openai', 'img-3')], undefined, 'swapped', 'openai/img-3'],
    ['swapped to the first other vendor in catalog order', [model('google', 'g-1'), model('doubao', 'd-1')], undefined, 'swapped', 'google/g-1'],
    ['a model that needs references does not serve a text step', [model('openai', 'img-9', { refs: 'required' })], undefined, 'missing', ''],
    ['nothing at all', [], undefined, 'missing', ''],
  ])('%s', (_n, models, overrides, status, use) => {
    const [step] = resolveTemplateModels(studioPack(), catalog(...models), overrides)
    expect(step.status).toBe(status)
    expect(step.use ? `${step.use.vendor}/${step.use.model}` : '').toBe(use)
  })

  it('a studio step needs references when an input binds them; a grid step per AI cell with its label', () => {
    const refsInput: TemplateInput = { id: 'in1', label: '图', type: 'image', list: true, required: true, bind: { target: 'studio', field: 'refs' } }
    const [step] = resolveTemplateModels(studioPack(draft(), [refsInput]), catalog(model('openai', 'img-1', { refs: 'none' }), model('openai', 'img-2')), undefined)
    expect(step).toMatchObject({ key: 'studio', label: '生图', needsRefs: true, status: 'swapped', use: { vendor: 'openai', model: 'img-2' } })
    const r = row('r1', ['image-upload-single', ['ai-image-generation', { vendor: 'openai', model: 'img-1' }], ['ai-text-generation', { vendor: 'ds', model: 't' }]])
    const steps = resolveTemplateModels(pack('g', { kind: 'grid', workflow: { row: r } }), catalog(model('openai', 'img-1'), model('ds', 't', { mode: 'text' })), undefined)
    expect(steps.map((s) => [s.key, s.label, s.mode, s.needsRefs, s.status])).toEqual([
      ['cell:r1:1', '行 · AI 生图', 'image', true, 'ok'],
      ['cell:r1:2', '行 · AI 生文', 'text', false, 'ok'],
    ])
    expect(modelChoicesOf(steps)).toEqual({ 'cell:r1:1': { vendor: 'openai', model: 'img-1' }, 'cell:r1:2': { vendor: 'ds', model: 't' } })
  })
})

describe('templateRunnable', () => {
  it.each([
    ['0.2', false],
    ['0.1.4.0', true],
    ['0.1.4', true],
    ['', true],
    [' 0.1.3 ', true],
    ['0.1.10', false],
    ['x.1.4', true],
  ])('minApp %j: %s', (minApp, want) => {
    expect(templateRunnable({ engine: { nodeTypes: [], minApp } })).toBe(want)
  })

  it.each([
    [['', 'ai.image', 'logic.confirm', 'output.save'], true],
    [['ai.image', 'future.node'], false],
    [['input.text', 'AI.IMAGE'], false],
  ])('node types %j: %s', (nodeTypes, want) => {
    expect(templateRunnable({ engine: { nodeTypes, minApp: '0.1.4' } })).toBe(want)
  })

  it('compares missing parts as 0', () => {
    expect(compareVersions('1', '1.0.0')).toBe(0)
  })
})

describe('filling', () => {
  const text = (id: string, extra: Partial<TemplateInput>): TemplateInput => ({ id, label: id, type: 'text', list: false, required: true, bind: { target: 'studio', field: 'prompt' }, ...extra })
  const img = (path: string) => ({ path, name: path.split('/').pop() ?? '', mimeType: 'image/png' })

  it('a studio draft: the prompt, the references, the extra prompt and the model choice fitted', () => {
    const d = draft({ mode: 'reference', prompt: 'own', aspectRatio: '99:1', refs: [] })
    const p = studioPack(d, [text('t', {}), { ...text('i', { type: 'image', list: false }), bind: { target: 'studio', field: 'refs' } }])
    const filled = fillTemplateWorkflow(p, { t: ' a cup ', i: [img('/a.png'), img('/b.png')] }, ' on white ', { studio: { vendor: 'openai', model: 'img-2' } }, catalog(model('openai', 'img-2', { aspects: ['1:1', '3:4'] })))
    expect(filled.draft).toMatchObject({ prompt: 'a cup\non white', model: 'img-2', aspectRatio: '1:1' })
    expect(filled.draft?.refs.map((r) => r.path)).toEqual(['/a.png'])
    expect(d.prompt).toBe('own')
  })

  it.each([
    ['blanks only', '   '],
    ['nothing', undefined],
  ])('a required single text answered with %s fails', (_n, answer) => {
    const p = studioPack(draft(), [text('t', { label: '商品名' })])
    expect(() => fillTemplateWorkflow(p, answer === undefined ? {} : { t: answer }, '', {}, catalog())).toThrow('「商品名」还没填')
  })

  it('a grid row: list values one per line, images as media, the extra prompt joined into the first text cell, other targets left alone', () => {
    const r = row('r1', [['text-input-multi', { inputData: 'keep' }], 'text-input-single', 'image-upload-multi'])
    const inputs: TemplateInput[] = [
      { id: 'a', label: 'a', type: 'text', list: true, required: true, bind: { target: 'row-cell', rowId: 'r1', cellIndex: 1 } },
      { id: 'b', label: 'b', type: 'image', list: true, required: false, bind: { target: 'row-cell', rowId: 'r1', cellIndex: 2 } },
      { id: 'c', label: 'c', type: 'text', list: false, required: false, bind: { target: 'row-cell', rowId: 'other', cellIndex: 0 } },
    ]
    const filled = fillTemplateWorkflow(pack('g', { kind: 'grid', workflow: { row: r }, inputs }), { a: ' x \n\n y ', b: [img('/1.png'), { path: '', name: '', mimeType: '' }], c: 'z' }, 'more', {}, catalog())
    const cells = filled.rows[0].cells
    expect(cells[1].inputData).toBe('x\ny')
    expect(cells[2].mediaFiles).toEqual([{ name: '1.png', path: '/1.png', mimeType: 'image/png', dataUrl: '' }])
    expect(cells[0].inputData).toBe('keep\nmore')
    expect(r.cells[1].inputData).toBe('')
  })

  it('expands a batch of 3 images × 2 copies into 6 sets, the copies of the first image first', () => {
    const sets = expandBatch({ pic: [img('/1'), img('/2'), img('/3')], t: 'x' }, 'pic', 2)
    expect(sets.map((s) => (s.pic as { path: string }[]).map((i) => i.path).join() + (s.t as string))).toEqual(['/1x', '/1x', '/2x', '/2x', '/3x', '/3x'])
    expect(expandBatch({ t: 'x' }, 'pic', 9)).toHaveLength(4)
    expect(expandBatch({ pic: [] }, 'pic', 'nope')).toHaveLength(1)
    expect(expandBatch({}, null, 0.4)).toHaveLength(1)
  })
})
