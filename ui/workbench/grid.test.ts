import { beforeEach, describe, expect, it, vi } from 'vitest'
import { callsOf, handle, resetBridge } from '@/models/testing/fake-bridge'
import type { ModelEntry } from '@/models/types'
import { archiveOutputs, cellWithModule, forgetGridFiles, newTaskRow, normalizeRowModels, parseTaskStore, type TaskCell, type TaskRow } from './grid'
import { RowRunError, aiCellMode, runRow } from './grid-run'
import { imageModelGroups } from './picker'
import type { ImageSaver } from './studio'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='
const image = (id: string, extra: Partial<ModelEntry> = {}): ModelEntry => ({ id, vendor: 'gpt', mode: 'image', providerKind: 'openai-image', label: id, ...extra })
const text = (id: string, extra: Partial<ModelEntry> = {}): ModelEntry => ({ id, vendor: 'ds', mode: 'text', providerKind: 'openai-chat', label: id, chat: true, ...extra })
const catalog = { models: [image('gpt-image-2', { aspects: ['1:1', '16:9'], defaultAspect: '1:1', resolutions: ['1K'], defaultResolution: '1K' }), image('other'), text('chat-a'), text('image-protocol', { providerKind: 'openai-image' })] }

function cell(i: number, key: string, extra: Partial<TaskCell> = {}): TaskCell {
  return { ...cellWithModule(i, key), ...extra }
}
function row(cells: TaskCell[]): TaskRow {
  const r = newTaskRow('r', 'g')
  for (const c of cells) r.cells[c.cellIndex] = c
  return r
}
const aiImage = (i: number, extra: Partial<TaskCell> = {}) => cell(i, 'ai-image-generation', { vendor: 'gpt', model: 'gpt-image-2', ...extra })
const aiText = (i: number, extra: Partial<TaskCell> = {}) => cell(i, 'ai-text-generation', { vendor: 'ds', model: 'chat-a', ...extra })

beforeEach(() => resetBridge())

describe('parseTaskStore', () => {
  it.each([
    ['a bare list of rows joins 默认分组', [{ id: 'row-1', name: 'a', cells: [] }], { groups: ['默认分组'], rowGroupIsFirst: true }],
    ['rows without a known group join 默认分组', { version: 2, groups: [{ id: 'g1', name: 'G' }], rows: [{ id: 'row-1', groupId: 'gone' }] }, { groups: ['默认分组', 'G'], rowGroupIsFirst: true }],
    ['rows in their group stay there', { version: 3, groups: [{ id: 'g1', name: 'G' }], rows: [{ id: 'row-1', groupId: 'g1' }] }, { groups: ['G'], rowGroupIsFirst: true }],
  ])('%s', (_n, content, want) => {
    const file = parseTaskStore(JSON.stringify(content), catalog)
    expect(file.version).toBe(3)
    expect(file.groups.map((g) => g.name)).toEqual(want.groups)
    expect(file.rows[0].groupId === file.groups[0].id).toBe(want.rowGroupIsFirst)
  })

  it('pads or cuts cells to 12, empties unknown modules and turns a going run back to idle', () => {
    const cells = Array.from({ length: 15 }, (_, i) => ({ moduleKey: i === 1 ? 'paint-bucket' : 'text-input-single', inputData: `t${i}` }))
    const file = parseTaskStore(
      {
        groups: [],
        rows: [
          { id: 'row-a', status: 'running', cells: cells.slice(0, 3) },
          { id: 'row-b', status: 'queued', cells },
          { id: 'row-a', status: 'failed', error: 'x', failedAiIndex: 2, cells: [] },
        ],
      },
      catalog,
    )
    const [a, b, c] = file.rows
    expect(a.cells).toHaveLength(12)
    expect(b.cells).toHaveLength(12)
    expect(a.cells.map((x) => x.moduleKey).slice(0, 4)).toEqual(['text-input-single', '', 'text-input-single', ''])
    expect(a.cells[1]).toEqual(cellWithModule(1, ''))
    expect(b.cells[11].inputData).toBe('t11')
    expect([a.status, b.status, c.status]).toEqual(['idle', 'idle', 'failed'])
    expect(c).toMatchObject({ error: 'x', failedAiIndex: 2 })
    expect(c.id).not.toBe('row-a')
    expect(c.id).toMatch(/^row-[0-9a-z]+-[0-9a-z]{5}$/)
  })

  it.each([['"x"'], ['7'], ['not json']])('refuses %s', (content) => {
    expect(() => parseTaskStore(content, catalog)).toThrow()
  })
})

describe('normalizeRowModels', () => {
  it.each([
    ['a listed image model keeps it and clamps its parameters', aiImage(0, { aspectRatio: '4:3' }), { model: 'gpt-image-2', aspectRatio: '1:1', imageResolution: '1K' }],
    ['an unlisted image model becomes the default', aiImage(0, { model: 'gone' }), { vendor: 'gpt', model: 'gpt-image-2' }],
    ['a text cell with an image model becomes the first chat model', aiText(0, { vendor: 'gpt', model: 'gpt-image-2' }), { vendor: 'ds', model: 'chat-a' }],
    ['a text input is left alone', cell(0, 'text-input-single', { model: 'junk' }), { model: 'junk' }],
  ])('%s', (_n, c, want) => {
    expect(normalizeRowModels(row([c]), catalog).cells[0]).toMatchObject(want)
  })

  it('leaves the model empty when the list has none of that kind', () => {
    expect(normalizeRowModels(row([aiText(0, { model: 'x' })]), { models: [] }).cells[0]).toMatchObject({ vendor: '', model: '' })
  })
})

describe('forgetGridFiles', () => {
  it('deletes only grid files no other row uses, never output images', async () => {
    handle('delete_app_data_file', () => null)
    const file = (p: string) => ({ name: p, path: p, dataUrl: '', mimeType: 'image/png' })
    const cells = [
      cell(0, 'image-upload-multi', { mediaFiles: [file('/d/grid-files/a.png'), file('/d/grid-files/shared.png'), file('/d/refs/r.png')] }),
      cell(1, 'output-image', { mediaFiles: [file('/d/grid-files/out.png')] }),
    ]
    const other = row([cell(0, 'image-upload-single', { mediaFiles: [file('/d/grid-files/shared.png')] })])
    await forgetGridFiles(cells, [other])
    expect(callsOf('delete_app_data_file')).toEqual([{ path: '/d/grid-files/a.png' }])
  })
})

describe('runRow', () => {
  let saved = 0
  const saver: ImageSaver = async () => ({ path: `/d/outputs/gen-${++saved}.png` })
  const prompts = () => callsOf('relay_fetch').map((c) => {
    const b = c.body as { prompt?: string; messages?: { content: unknown }[] } | null
    return b?.prompt ?? (b?.messages?.at(-1)?.content as string) ?? String((c.form as { fields: { prompt: string } }).fields.prompt)
  })

  beforeEach(() => {
    saved = 0
    handle('relay_fetch', ({ path, body }) => {
      if (path === '/chat/completions') {
        const p = (body as { messages: { content: string }[] }).messages.at(-1)!.content
        return { status: 200, bodyText: JSON.stringify({ choices: [{ message: { content: `T(${p})` } }] }) }
      }
      return { status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG }] }) }
    })
    handle('read_app_data_file', () => PNG)
  })

  it('fans an AI cell out over its first multi-valued text source; other sources count once', async () => {
    const r = row([
      cell(0, 'text-input-multi', { inputData: 'cat\n\n dog \n' }),
      cell(1, 'text-input-multi', { inputData: 'red\nblue' }),
      cell(2, 'text-input-single', { inputData: 'poster' }),
      cell(3, 'style-select', { styleId: 'oil' }),
      aiImage(4),
      cell(5, 'output-image'),
    ])
    const out = await runRow(r, catalog, saver, { styles: [{ id: 'oil', name: '油画', suffix: 'oil painting' }] })
    expect(prompts()).toEqual(['cat\nred\nblue\nposter, oil painting', 'dog\nred\nblue\nposter, oil painting'])
    expect(out.cells[5].mediaFiles.map((f) => f.path)).toEqual(['/d/outputs/gen-1.png', '/d/outputs/gen-2.png'])
    expect(out.history).toEqual([
      { kind: 'image', path: '/d/outputs/gen-1.png', cellIndex: 4 },
      { kind: 'image', path: '/d/outputs/gen-2.png', cellIndex: 4 },
    ])
    // The row passed in is not changed.
    expect(r.cells[5].mediaFiles).toEqual([])
  })

  it('routes outputs: by default the nearest AI cell to the left, else the listed sources; earlier AI cells feed later ones', async () => {
    const r = row([
      cell(0, 'text-input-single', { inputData: 'idea' }),
      aiText(1),
      cell(2, 'output-text'),
      aiImage(3, { inputSources: [1] }),
      cell(4, 'output-image'),
      cell(5, 'output-text', { inputSources: [1] }),
      cell(6, 'output-image', { inputSources: [1] }),
    ])
    const out = await runRow(r, catalog, saver, { styles: [] })
    expect(prompts()).toEqual(['idea', 'T(idea)'])
    expect(out.cells[2].inputData).toBe('T(idea)')
    expect(out.cells[4].mediaFiles.map((f) => f.path)).toEqual(['/d/outputs/gen-1.png'])
    expect(out.cells[5].inputData).toBe('T(idea)')
    expect(out.cells[6].mediaFiles).toEqual([])
  })

  it('fails after a finished AI cell with its outputs kept and no retry', async () => {
    const r = row([cell(0, 'text-input-single', { inputData: 'idea' }), aiImage(1), cell(2, 'output-image'), aiText(3, { inputSources: [0] }), cell(4, 'output-text')])
    handle('relay_fetch', ({ path }) =>
      path === '/chat/completions'
        ? { status: 400, bodyText: JSON.stringify({ error: { message: 'bad text' } }) }
        : { status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG }] }) },
    )
    const e = (await runRow(r, catalog, saver, { styles: [] }).catch((x: unknown) => x)) as RowRunError
    expect(e).toBeInstanceOf(RowRunError)
    expect(e.message).toContain('bad text')
    expect(e.failedAiIndex).toBe(3)
    expect(e.noRetry).toBe(true)
    expect(e.cells[2].mediaFiles.map((f) => f.path)).toEqual(['/d/outputs/gen-1.png'])
    expect(e.history).toHaveLength(1)
  })

  it.each([
    ['a failure of the first call may be retried', [aiImage(0, { inputSources: [] }), cell(1, 'output-image')], 'no prompt'],
    ['an unlisted model fails before any call', [cell(0, 'text-input-single', { inputData: 'x' }), aiImage(1, { model: 'gone' })], '模型不在清单里'],
    ['a row without AI cells', [cell(0, 'text-input-single', { inputData: 'x' })], '这一行还没有 AI 模块'],
    ['a text model whose protocol writes no text', [cell(0, 'text-input-single', { inputData: 'x' }), aiText(1, { model: 'image-protocol' })], '该模型不能生文'],
  ])('%s', async (_n, cells, message) => {
    const e = (await runRow(row(cells), catalog, saver, { styles: [] }).catch((x: unknown) => x)) as RowRunError
    expect(e).toBeInstanceOf(RowRunError)
    if (message !== 'no prompt') expect(e.message).toBe(message)
    else expect(e.message).toBe('第 1 格没有可用的提示词')
    expect(e.noRetry).toBe(false)
    expect(callsOf('relay_fetch')).toEqual([])
  })

  it('stops when cancelled, keeping what was made', async () => {
    const ctl = new AbortController()
    const r = row([cell(0, 'text-input-multi', { inputData: 'a\nb' }), aiImage(1), cell(2, 'output-image')])
    const cancelling: ImageSaver = async () => {
      ctl.abort()
      return { path: '/d/outputs/only.png' }
    }
    const e = (await runRow(r, catalog, cancelling, { styles: [], signal: ctl.signal }).catch((x: unknown) => x)) as RowRunError
    expect(e.cancelled).toBe(true)
    expect(e.message).toBe('已取消')
    expect(e.cells[2].mediaFiles.map((f) => f.path)).toEqual(['/d/outputs/only.png'])
    expect(callsOf('relay_fetch')).toHaveLength(1)
  })
})

describe('aiCellMode', () => {
  const img = { name: 'a.png', path: '/d/grid-files/a.png', dataUrl: '', mimeType: 'image/png' }
  const note = { name: 'n.txt', path: '', dataUrl: '', mimeType: 'text/plain', text: '海边' }
  it.each<[string, TaskCell[], 'text' | 'reference', number[]?]>([
    ['text sources only', [cell(0, 'text-input-single', { inputData: 'x' })], 'text'],
    ['an image cell with an image', [cell(0, 'image-upload-single', { mediaFiles: [img] })], 'reference'],
    ['an image cell still empty', [cell(0, 'image-upload-multi')], 'text'],
    ['a file cell with a text file alone', [cell(0, 'file-upload-multi', { mediaFiles: [note] })], 'text'],
    ['a file cell with an image', [cell(0, 'file-upload-multi', { mediaFiles: [note, img] })], 'reference'],
    ['an earlier AI image cell', [cell(0, 'text-input-single'), aiImage(1)], 'reference'],
    ['an image left of it that its own sources leave out', [cell(0, 'image-upload-single', { mediaFiles: [img] }), cell(1, 'text-input-single')], 'text', [1]],
    ['an image to its right', [cell(0, 'text-input-single'), cell(5, 'image-upload-single', { mediaFiles: [img] })], 'text'],
  ])('%s', (_n, cells, want, sources = []) => {
    const ai = aiImage(3, { inputSources: sources })
    const r = row([...cells, ai])
    expect(aiCellMode(r.cells[3], r.cells)).toBe(want)
  })

  it('gives the picker the reasons of that mode', () => {
    const needs = image('needs', { refs: 'required' })
    const none = image('none', { refs: 'none' })
    const reasons = (cells: TaskCell[]) => {
      const r = row([...cells, aiImage(3)])
      const [g] = imageModelGroups({ models: [needs, none] }, aiCellMode(r.cells[3], r.cells))
      return g.models.map((m) => m.reason)
    }
    expect(reasons([cell(0, 'text-input-single')])).toEqual(['需要参考图', ''])
    expect(reasons([cell(0, 'image-upload-single', { mediaFiles: [img] })])).toEqual(['', '不支持参考图'])
  })
})

describe('archiveOutputs', () => {
  it('moves output images into the image history, newest first, at most 30', () => {
    const r = row([cell(0, 'output-image', { mediaFiles: [{ name: 'n', path: '/o/new.png', dataUrl: '', mimeType: '' }] }), cell(1, 'output-text', { inputData: 'old' })])
    r.imageHistory = Array.from({ length: 30 }, (_, i) => ({ kind: 'image' as const, path: `/o/${i}.png`, createdAt: i }))
    archiveOutputs(r, 99)
    expect(r.imageHistory).toHaveLength(30)
    expect(r.imageHistory[0]).toEqual({ kind: 'image', path: '/o/new.png', createdAt: 99 })
    expect(r.imageHistory.at(-1)?.path).toBe('/o/28.png')
    expect(r.cells[0].mediaFiles).toEqual([])
    expect(r.cells[1].inputData).toBe('')
  })
})
