import { beforeEach, describe, expect, it, vi } from 'vitest'
import { BROKEN, callsOf, handle, memoryStore, resetBridge } from '@/platform/testing/fake-bridge'
import {
  deleteTemplate,
  favoritesFirst,
  filterTemplates,
  isUnderReview,
  readTemplates,
  saveTemplate,
  templateFiles,
  toggleTemplateFavorite,
} from './store'
import { pack } from './testing/fixtures'
import type { TemplatePack } from './types'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

beforeEach(() => resetBridge())

const stored = (files: Map<string, unknown>) => (files.get('templates.json') as { version: number; items: TemplatePack[] }).items

describe('reading templates.json', () => {
  it('keeps only usable items and normalises the local fields', async () => {
    memoryStore({
      'templates.json': {
        version: 7,
        items: [
          { ...pack('a'), favorite: false, tags: [' 海报 ', '', 3, '电商'], modelOverrides: { studio: { vendor: ' v ', model: ' m ' }, 'cell:r:1': { vendor: 'v', model: '' }, ' ': { vendor: 'v', model: 'm' } } },
          { ...pack('b'), favorite: true, tags: 'x', modelOverrides: { studio: { vendor: 'v', model: '  ' } } },
          { ...pack('no-workflow'), workflow: undefined },
          { ...pack('other-kind'), kind: 'video' },
          { id: 3, name: 'bad id', kind: 'grid', workflow: {} },
          'junk',
        ],
      },
    })
    const file = await readTemplates()
    expect(file.version).toBe(1)
    expect(file.items.map((t) => t.id)).toEqual(['a', 'b'])
    const [a, b] = file.items
    expect(a.favorite).toBeUndefined()
    expect(a.tags).toEqual(['海报', '电商'])
    expect(a.modelOverrides).toEqual({ studio: { vendor: 'v', model: 'm' } })
    expect(b.favorite).toBe(true)
    expect('tags' in b).toBe(false)
    expect('modelOverrides' in b).toBe(false)
  })

  it.each([
    ['a missing file', undefined],
    ['no items list', { version: 1 }],
    ['a list at the top', [pack('a')]],
  ])('reads %s as empty', async (_n, content) => {
    memoryStore(content === undefined ? {} : { 'templates.json': content })
    expect(await readTemplates()).toEqual({ version: 1, items: [] })
  })

  it('keeps an unparsable file aside before the next write replaces it', async () => {
    const files = memoryStore({ 'templates.json': BROKEN })
    handle('backup_data_file', () => '/data/templates.json.bak')
    expect((await readTemplates()).items).toEqual([])
    await saveTemplate(pack('new'))
    expect(callsOf('backup_data_file')).toEqual([{ fileName: 'templates.json' }])
    expect(stored(files).map((t) => t.id)).toEqual(['new'])
  })
})

describe('the 50 limit', () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => pack(`t${i}`))

  it('shows 55 stored items, refuses a new one and writes back only 50 on a replace', async () => {
    const files = memoryStore({ 'templates.json': { version: 1, items: many(55) } })
    expect((await readTemplates()).items).toHaveLength(55)
    await expect(saveTemplate(pack('new'))).rejects.toThrow('模板最多 50 个')
    expect(callsOf('write_data_json')).toEqual([])
    await saveTemplate(pack('t3', { name: 'renamed' }))
    const items = stored(files)
    expect(items).toHaveLength(50)
    expect(items[3].name).toBe('renamed')
  })

  it('puts a new template first and replaces one in place', async () => {
    const files = memoryStore({ 'templates.json': { version: 1, items: many(2) } })
    await saveTemplate(pack('new'))
    await saveTemplate(pack('t1', { name: 'x' }))
    expect(stored(files).map((t) => `${t.id}:${t.name}`)).toEqual(['new:new', 't0:t0', 't1:x'])
  })
})

describe('deleting', () => {
  it('keeps a cover another template lists and never deletes outside template-files', async () => {
    const files = memoryStore({
      'templates.json': {
        version: 1,
        items: [
          pack('a', {
            cover: '/d/template-files/cover.png',
            assets: [
              { id: 'x1', name: 'a', mimeType: 'image/png', path: '/d/template-files/a.png' },
              { id: 'x2', name: 'g', mimeType: 'image/png', path: '/d/graphs.json' },
              { id: 'x3', name: 'u', mimeType: 'image/png', path: '/d/template-files/../studio.json' },
            ],
          }),
          pack('b', { cover: '/d/template-files/cover.png' }),
        ],
      },
    })
    handle('delete_app_data_file', () => {
      throw '删除失败'
    })
    await deleteTemplate('a')
    expect(callsOf('delete_app_data_file')).toEqual([{ path: '/d/template-files/a.png' }])
    expect(stored(files).map((t) => t.id)).toEqual(['b'])
    await deleteTemplate('gone')
    expect(callsOf('write_data_json')).toHaveLength(1)
  })

  it('lists asset paths and the cover, blanks left out', () => {
    expect(
      templateFiles(
        pack('a', { cover: '', assets: [{ id: '1', name: '', mimeType: '', path: ' ' }, { id: '2', name: '', mimeType: '', path: '/p' }] }),
      ),
    ).toEqual(['/p'])
  })
})

describe('favourites, review and the list functions', () => {
  it('flips the favourite and answers nothing for an unknown id', async () => {
    const files = memoryStore({ 'templates.json': { version: 1, items: [pack('a')] } })
    expect((await toggleTemplateFavorite('a'))?.favorite).toBe(true)
    expect(stored(files)[0].favorite).toBe(true)
    expect((await toggleTemplateFavorite('a'))?.favorite).toBeUndefined()
    expect('favorite' in stored(files)[0]).toBe(false)
    expect(await toggleTemplateFavorite('zz')).toBeUndefined()
  })

  it('runs operations one after another: the second reads what the first wrote', async () => {
    const files = memoryStore({ 'templates.json': { version: 1, items: [] } })
    await Promise.all([saveTemplate(pack('a')), saveTemplate(pack('b')), toggleTemplateFavorite('a')])
    expect(stored(files).map((t) => [t.id, t.favorite ?? false])).toEqual([
      ['b', false],
      ['a', true],
    ])
  })

  it.each([
    ['pending', true],
    ['approved', true],
    ['rejected', false],
    ['withdrawn', false],
    [undefined, false],
  ])('a submission %s is under review: %s', (status, want) => {
    expect(isUnderReview(pack('a', status ? { submission: { id: 's', status, updatedAt: 1 } } : {}))).toBe(want)
  })

  it('filters by name, summary or tag, case-insensitively, and lists favourites first', () => {
    const list = [pack('a', { name: 'Poster' }), pack('b', { summary: 'A cup', favorite: true }), pack('c', { tags: ['电商'] })]
    expect(filterTemplates(list, '  ').map((t) => t.id)).toEqual(['a', 'b', 'c'])
    expect(filterTemplates(list, ' POST ').map((t) => t.id)).toEqual(['a'])
    expect(filterTemplates(list, 'cup').map((t) => t.id)).toEqual(['b'])
    expect(filterTemplates(list, '电').map((t) => t.id)).toEqual(['c'])
    expect(favoritesFirst(list).map((t) => t.id)).toEqual(['b', 'a', 'c'])
  })
})
