import { beforeEach, describe, expect, it, vi } from 'vitest'
import { callsOf, handle, resetBridge } from '@/platform/testing/fake-bridge'
import {
  buildGridTemplate,
  buildStudioTemplate,
  cleanOptions,
  draftSlotCandidates,
  rowSlotCandidates,
  saveDataUrlAsset,
  slotKey,
  textPreview,
  validateGridTemplate,
  validateStudioTemplate,
  type SlotCandidate,
  type SlotChoice,
} from './save'
import { TemplatePackError } from './store'
import { draft, row } from './testing/fixtures'
import type { TemplateAsset } from './types'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

const MIB = 1024 * 1024
/** Sizes of the source files the copies read; 1 byte when not listed. */
let sizes: Record<string, number> = {}
let copies = 0
beforeEach(() => {
  resetBridge()
  copies = 0
  sizes = {}
  // As the core does: a source larger than maxBytes is refused with the limit in MB.
  handle('copy_into_app_data', ({ src, maxBytes }) => {
    const name = String(src).split('/').pop()
    const size = sizes[String(src)] ?? 1
    if (typeof maxBytes === 'number' && size > maxBytes) throw new Error(`文件超过 ${Math.round(maxBytes / MIB)}MB`)
    return { path: `/d/template-files/${++copies}-${name}`, size, name }
  })
  handle('save_local_file', ({ suggestedName, subdirectory }) => `/d/${String(subdirectory)}/${String(suggestedName)}`)
})

const choose = (cands: SlotCandidate[], picks: Record<string, Partial<SlotChoice>> = {}): SlotChoice[] =>
  cands.map((c) => ({ key: c.key, selected: c.defaultSelected, label: c.defaultLabel, required: true, hint: '', ...picks[c.key] }))

const ref = (path: string) => ({ name: path.split('/').pop() ?? '', path, mimeType: 'image/png', dataUrl: '' })

describe('candidates', () => {
  it('the studio: text mode gives only the prompt; reference mode with a prompt and one reference starts with the references', () => {
    expect(draftSlotCandidates(draft({ prompt: 'a cup' })).map((c) => [c.key, c.defaultSelected, c.empty])).toEqual([['studio:prompt', true, false]])
    const one = draftSlotCandidates(draft({ mode: 'reference', prompt: 'a cup', refs: [ref('/r/a.png')] }))
    expect(one.map((c) => [c.key, c.defaultSelected, c.preview])).toEqual([
      ['studio:prompt', false, 'a cup'],
      ['studio:refs', true, '1 张'],
    ])
    const none = draftSlotCandidates(draft({ mode: 'reference', prompt: ' ', refs: [] }))
    expect(none.map((c) => [c.key, c.defaultSelected, c.empty, c.preview])).toEqual([
      ['studio:prompt', true, true, '（空）'],
      ['studio:refs', true, true, '（空）'],
    ])
  })

  it('a grid row: text and upload cells only; a cell starts as a slot exactly when empty', () => {
    const r = row('r1', [
      ['text-input-single', { inputData: '  ' }],
      ['text-input-multi', { inputData: 'one\n\n two ' }],
      ['image-upload-multi', { mediaFiles: [ref('/g/a.png'), { ...ref(''), dataUrl: 'data:image/png;base64,AA' }] }],
      'video-upload-single',
      'style-select',
      'ai-image-generation',
      'output-image',
    ])
    r.name = ''
    expect(rowSlotCandidates(r).map((c) => [c.key, c.type, c.list, c.defaultSelected, c.preview, c.source, c.defaultLabel])).toEqual([
      ['row:r1:0', 'text', false, true, '（空）', '未命名 · 单行文本', '单行文本'],
      ['row:r1:1', 'text', true, false, 'one two', '未命名 · 多行文本', '多行文本'],
      ['row:r1:2', 'image', true, false, '2 张', '未命名 · 多张图片', '多张图片'],
    ])
  })

  it('slot keys and previews', () => {
    expect(slotKey({ target: 'node', nodeId: 'n1' })).toBe('node:n1')
    expect(slotKey({ target: 'row-cell', rowId: 'r', cellIndex: 3 })).toBe('row:r:3')
    expect(slotKey({ target: 'studio', field: 'refs' })).toBe('studio:refs')
    expect(textPreview('x'.repeat(49))).toBe(`${'x'.repeat(48)}…`)
    expect(textPreview(' a \n\t b ')).toBe('a b')
  })
})

describe('checks', () => {
  const r = row('r1', [['text-input-single', { inputData: '' }], 'ai-image-generation'])

  it.each([
    ['nothing filled', { name: ' ', summary: '' }, {}, ['先写名称', '先写说明']],
    ['an empty own input and no slot', { name: 'n', summary: 's' }, { 'row:r1:0': { selected: false } }, ['「行 · 单行文本」还是空的：选「别人填」，或先填好内容', '至少选一项「别人填」']],
    ['a blank label', { name: 'n', summary: 's' }, { 'row:r1:0': { label: '  ' } }, ['输入名称不能为空']],
    ['one option', { name: 'n', summary: 's' }, { 'row:r1:0': { options: ['a', ' a '] } }, ['「单行文本」的选项要 2–8 个']],
    ['two options', { name: 'n', summary: 's' }, { 'row:r1:0': { options: ['a', 'b'] } }, []],
  ])('%s', (_n, f, picks, want) => {
    expect(validateGridTemplate(r, { ...f, slots: choose(rowSlotCandidates(r), picks) })).toEqual(want)
  })

  it('a row without an AI cell, and the studio adding nothing of its own', () => {
    const plain = row('r2', [['text-input-single', { inputData: '' }]])
    expect(validateGridTemplate(plain, { name: 'n', summary: 's', slots: choose(rowSlotCandidates(plain)) })).toEqual(['这一行还没有生成格'])
    const d = draft({ prompt: '' })
    expect(validateStudioTemplate(d, { name: 'n', summary: 's', slots: choose(draftSlotCandidates(d)) })).toEqual([])
  })

  it('cleans options: trimmed, cut to 20, no repeats, at most 8', () => {
    expect(cleanOptions([' a ', 'a', '', 'x'.repeat(25), 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'])).toEqual(['a', 'x'.repeat(20), 'b', 'c', 'd', 'e', 'f', 'g'])
  })
})

describe('builders', () => {
  const args = (slots: SlotChoice[], extra: Partial<{ name: string; summary: string; coverSrc: string | null }> = {}) => ({
    name: '  海报  ',
    summary: ' 一张海报 ',
    coverSrc: '/out/cover.png',
    slots,
    ...extra,
  })
  const inside = (assets: TemplateAsset[]) => new Set(assets.map((a) => a.path))

  it('a studio template: the prompt slot emptied, own references copied, assets in order, the style embedded', async () => {
    const d = draft({ mode: 'reference', prompt: 'a cup', styleId: 'oil', refs: [ref('/refs/a.png'), { ...ref(''), name: 'p.png', dataUrl: 'data:image/png;base64,iVBO' }] })
    const cands = draftSlotCandidates(d)
    const slots = choose(cands, { 'studio:prompt': { selected: true, label: ' 提示词 ' }, 'studio:refs': { selected: false } })
    const styles = [{ id: 'oil', name: '油画', suffix: 'oil', hint: '', prefix: ' ' }]
    const pack = await buildStudioTemplate(d, styles, '', '', args(slots))
    expect(pack).toMatchObject({ name: '海报', summary: '一张海报', kind: 'studio', origin: { kind: 'studio', sourceId: 'studio', sourceName: '常规' } })
    expect(pack.inputs).toEqual([expect.objectContaining({ label: '提示词', type: 'text', required: true, bind: { target: 'studio', field: 'prompt' } })])
    const copy = (pack.workflow as { draft: typeof d }).draft
    expect(copy.prompt).toBe('')
    expect(copy.refs.map((r) => r.path)).toEqual(['/d/template-files/1-a.png', expect.stringMatching(/^\/d\/template-files\/.+-p\.png$/)])
    expect(pack.assets.map((a) => a.path)).toEqual([...copy.refs.map((r) => r.path), '/d/template-files/2-cover.png'])
    expect(pack.cover).toBe('/d/template-files/2-cover.png')
    expect(pack.embeddedStyles).toEqual([{ id: 'oil', name: '油画', suffix: 'oil', prefix: ' ' }])
    expect(pack.flags).toEqual({ confirmAutoPass: false, maxDelaySec: 0, networkNodes: 1 })
    expect(pack.engine).toEqual({ nodeTypes: [], minApp: '0.1.4' })
    expect(d.prompt).toBe('a cup')
  })

  it('a grid template: slot cells emptied, outputs cleaned, every stored path a copy, the row embedded once', async () => {
    const r = row('r1', [
      ['text-input-single', { inputData: '' }],
      ['image-upload-single', { mediaFiles: [ref('/g/logo.png')] }],
      ['style-select', { styleId: 'oil' }],
      ['ai-image-generation', { vendor: 'openai', model: 'img-1' }],
      ['output-image', { mediaFiles: [ref('/out/old.png')] }],
    ])
    r.status = 'failed'
    r.error = 'x'
    r.imageHistory = [{ kind: 'image', path: '/out/h.png', createdAt: 1 }]
    const cands = rowSlotCandidates(r)
    const slots = choose(cands, { 'row:r1:1': { selected: false } }).map((c) => (c.key === 'row:r1:0' ? { ...c, hint: ' 写商品名 ' } : c))
    const pack = await buildGridTemplate(r, [{ id: 'oil', name: '油画', suffix: 'oil' }], args(slots, { coverSrc: null }))
    const stored = (pack.workflow as { row: typeof r }).row
    expect(stored.cells[1].mediaFiles.map((f) => f.path)).toEqual(['/d/template-files/1-logo.png'])
    expect(stored.cells[4].mediaFiles).toEqual([])
    expect(stored).toMatchObject({ status: 'idle', imageHistory: [] })
    expect('error' in stored).toBe(false)
    expect(pack.embeddedRows).toEqual([stored])
    const paths = inside(pack.assets)
    for (const c of [...stored.cells, ...pack.embeddedRows[0].cells]) for (const f of c.mediaFiles) expect(paths.has(f.path)).toBe(true)
    expect(pack.inputs).toEqual([expect.objectContaining({ label: '单行文本', hint: '写商品名', bind: { target: 'row-cell', rowId: 'r1', cellIndex: 0 } })])
    expect(pack.inputs[0].options).toBeUndefined()
    expect(pack.flags.networkNodes).toBe(1)
    expect(pack.cover).toBeUndefined()
    expect(pack.embeddedStyles.map((s) => s.id)).toEqual(['oil'])
    expect(r.cells[4].mediaFiles).toHaveLength(1)
  })

  it.each([
    ['a cover of 20 MiB is copied', '/out/cover.png', 20 * MIB, ''],
    ['a cover one byte over 20 MiB is refused', '/out/cover.png', 20 * MIB + 1, '文件超过 20MB'],
    ['a reference one byte over 20 MiB is refused', '/refs/a.png', 20 * MIB + 1, '文件超过 20MB'],
  ])('file limit: %s', async (_n, path, size, error) => {
    sizes = { [path]: size }
    const d = draft({ mode: 'reference', prompt: 'a cup', refs: [ref('/refs/a.png')] })
    const built = buildStudioTemplate(d, [], '', '', args(choose(draftSlotCandidates(d), { 'studio:prompt': { selected: true }, 'studio:refs': { selected: false } })))
    if (error) await expect(built).rejects.toThrow(error)
    else expect((await built).assets.map((a) => a.path)).toEqual(['/d/template-files/1-a.png', '/d/template-files/2-cover.png'])
  })

  it('a failing check throws all its messages and copies nothing', async () => {
    const r = row('r1', [['text-input-single', { inputData: '' }]])
    const err = await buildGridTemplate(r, [], args(choose(rowSlotCandidates(r)), { name: '' })).catch((e: unknown) => e)
    expect(err).toBeInstanceOf(TemplatePackError)
    expect((err as TemplatePackError).errors).toEqual(['先写名称', '这一行还没有生成格'])
    expect(callsOf('copy_into_app_data')).toEqual([])
  })

  it('two inline images of one name become two files; a data URL without content is refused', async () => {
    const assets: TemplateAsset[] = []
    const a = await saveDataUrlAsset(assets, { name: 'image.png', dataUrl: 'data:image/png;base64,AAAA' })
    const b = await saveDataUrlAsset(assets, { name: 'image.png', dataUrl: 'data:image/png;base64,BBBB' })
    expect(a.path).not.toBe(b.path)
    expect(assets).toHaveLength(2)
    expect(a).toMatchObject({ name: 'image.png', mimeType: 'image/png' })
    await expect(saveDataUrlAsset(assets, { name: 'x.png', dataUrl: 'data:image/png;base64,' })).rejects.toThrow('「x.png」没有可用内容')
    await expect(saveDataUrlAsset(assets, { dataUrl: 'nothing' })).rejects.toThrow('「文件」没有可用内容')
  })
})
