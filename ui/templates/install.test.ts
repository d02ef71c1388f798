import { beforeEach, describe, expect, it, vi } from 'vitest'
import { callsOf, commandsCalled, handle, memoryStore, resetBridge } from '@/platform/testing/fake-bridge'
import { convertMarketPack, installMarketTemplate, remapPackPaths, uniqueMarketName, type DownloadedFile } from './install'
import { pack } from './testing/fixtures'
import type { TemplatePack } from './types'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

const MARKET_ID = '0f8fad5b-d9cb-469f-a165-70867728950e'
const INBOX = '/data/template-inbox/x'

let files: Map<string, unknown>
beforeEach(() => {
  resetBridge()
  files = memoryStore()
  let n = 0
  handle('copy_into_app_data', ({ src, subdirectory }) => ({ path: `/data/${subdirectory}/copy-${++n}-${String(src).split('/').pop()}`, size: 1, name: 'x' }))
})

const downloaded = (...zipPaths: string[]): DownloadedFile[] => zipPaths.map((z) => ({ zipPath: z, path: `${INBOX}/${z.replace(/\//g, '_')}` }))

/** A canvas pack as a stranger could craft it: zip paths, and paths into the user's files. */
function canvasPack(): Record<string, unknown> {
  return {
    ...pack('theirs', { name: '  海报套装  ', kind: 'canvas' }),
    origin: { kind: 'canvas', sourceId: 'c1', sourceName: '原画布' },
    assets: [
      { id: 'a1', name: 'ref.png', mimeType: 'image/png', path: 'assets/a1.png' },
      { id: 'a2', name: 'k', mimeType: 'image/png', path: 'assets/k' },
      { id: 'gone', name: 'g.png', mimeType: 'image/png', path: 'assets/gone.png' },
    ],
    cover: 'assets/cover.png',
    inputs: [{ id: 'i1', label: '图', type: 'image', list: false, required: true, bind: { target: 'node', nodeId: 'n1' }, example: 'assets/a1.png' }],
    workflow: {
      doc: {
        id: 'd',
        name: 'd',
        edges: [],
        nodes: [
          { id: 'n1', type: 'input.image', config: { path: 'assets/k', files: [{ path: '/home/me/.ssh/id_rsa' }] } },
          { id: 'n2', type: 'input.image', config: { path: 'C:\\Users\\me\\secret.png', cover: 'assets/nothing.png' } },
          { id: 'n3', type: 'output.save', config: { dir: '/home/me/Pictures' } },
          { id: 'n4', type: 'output.save' },
        ],
      },
    },
    submission: { id: 's', status: 'approved', updatedAt: 1 },
    modelOverrides: { studio: { vendor: 'v', model: 'm' } },
    favorite: true,
  }
}

describe('converting a downloaded pack', () => {
  it('copies matched files, repoints them and cuts every other file reference', async () => {
    const got = await convertMarketPack(canvasPack(), downloaded('assets/a1.png', 'assets/k.png', 'assets/cover.png', 'assets/stray.png'), MARKET_ID, [' 海报 ', '', 3, '电商'])
    const copies = callsOf('copy_into_app_data')
    expect(copies.map((c) => [c.src, c.subdirectory])).toEqual([
      [`${INBOX}/assets_a1.png`, 'template-files'],
      [`${INBOX}/assets_k.png`, 'template-files'],
      [`${INBOX}/assets_cover.png`, 'template-files'],
    ])
    expect(got.assets.map((a) => [a.id, a.path])).toEqual([
      ['a1', '/data/template-files/copy-1-assets_a1.png'],
      ['a2', '/data/template-files/copy-2-assets_k.png'],
    ])
    expect(got.cover).toBe('/data/template-files/copy-3-assets_cover.png')
    expect(got.inputs[0].example).toBe('/data/template-files/copy-1-assets_a1.png')
    const nodes = (got.workflow as { doc: { nodes: { config?: Record<string, unknown>; bypass?: boolean }[] } }).doc.nodes
    expect(nodes[0].config).toEqual({ path: '/data/template-files/copy-2-assets_k.png', files: [{ path: '' }] })
    expect(nodes[1].config).toEqual({ path: '', cover: '' })
    expect(nodes[2]).toMatchObject({ bypass: true, config: { dir: '' } })
    expect(nodes[3]).toMatchObject({ bypass: true, config: { dir: '' } })
    expect(got).toMatchObject({
      name: '海报套装',
      kind: 'canvas',
      origin: { kind: 'canvas', sourceId: MARKET_ID, sourceName: '原画布', source: 'market' },
      tags: ['海报', '电商'],
    })
    expect(got.id).toMatch(/^tpk-/)
    expect(got.id).not.toBe('theirs')
    expect(got.createdAt).toBeGreaterThan(1)
    for (const key of ['submission', 'modelOverrides', 'favorite']) expect(got).not.toHaveProperty(key)
    expect(commandsCalled()).not.toContain('write_data_json')
  })

  it('drops a cover without a file and one that points outside the pack; no tags, a blank name', async () => {
    for (const cover of ['assets/missing.png', '/etc/passwd']) {
      const p = { ...canvasPack(), cover, name: '   ' }
      const got = await convertMarketPack(p, downloaded('assets/a1.png'), MARKET_ID, [])
      expect(got).not.toHaveProperty('cover')
      expect(got).not.toHaveProperty('tags')
      expect(got.name).toBe('市场模板')
      expect(got.origin.sourceName).toBe('原画布')
    }
  })

  it('refuses a pack of no known shape before reading or copying anything', async () => {
    const bad: unknown[] = [
      null,
      'pack',
      { ...canvasPack(), kind: 'video' },
      { ...canvasPack(), workflow: { row: {} } },
      { ...canvasPack(), kind: 'grid', workflow: { doc: { nodes: [] } } },
      { ...canvasPack(), workflow: { doc: { nodes: 'x' } } },
      { ...canvasPack(), kind: 'studio', workflow: { draft: 'x' } },
    ]
    for (const p of bad) {
      await expect(convertMarketPack(p, downloaded('assets/a1.png'), MARKET_ID, [])).rejects.toThrow('模板包内容不对')
    }
    expect(commandsCalled()).toEqual([])
  })

  it('refuses a full store after the download, before copying', async () => {
    files.set('templates.json', { version: 1, items: Array.from({ length: 50 }, (_, i) => pack(`t${i}`)) })
    await expect(convertMarketPack(canvasPack(), downloaded('assets/a1.png'), MARKET_ID, [])).rejects.toThrow('模板最多 50 个')
    expect(callsOf('copy_into_app_data')).toEqual([])
  })

  it('a name clash gets the market suffix, the name cut to 30 characters first', async () => {
    const long = '长'.repeat(40)
    files.set('templates.json', { version: 1, items: [pack('a', { name: '长'.repeat(30) })] })
    const got = await convertMarketPack({ ...canvasPack(), name: long }, [], MARKET_ID, [])
    expect(got.name).toBe(`${'长'.repeat(30)}（市场）`)
    expect(got.assets).toEqual([])
  })
})

describe('names and paths', () => {
  it('uniqueMarketName tries the name, then （市场）, then （市场2）, （市场3） …', () => {
    const cases: [string[], string][] = [
      [[], '猫'],
      [['狗'], '猫'],
      [['猫'], '猫（市场）'],
      [['猫', '猫（市场）'], '猫（市场2）'],
      [['猫', '猫（市场）', '猫（市场2）', '猫（市场3）'], '猫（市场4）'],
      [['猫（市场）'], '猫'],
    ]
    for (const [used, want] of cases) expect(uniqueMarketName('猫', used)).toBe(want)
  })

  it('remapPackPaths repoints only path, cover and example texts it knows, at any depth, without touching the input', () => {
    const value = { path: 'a', cover: 'a', example: 'b', other: 'a', deep: [{ path: 'a', list: ['a'] }], n: 3 }
    const map = new Map([['a', 'A']])
    expect(remapPackPaths(value, map)).toEqual({ path: 'A', cover: 'A', example: 'b', other: 'a', deep: [{ path: 'A', list: ['a'] }], n: 3 })
    expect(value.path).toBe('a')
  })
})

describe('installing', () => {
  it('downloads, saves first in the list, reports the install and deletes the downloaded files', async () => {
    files.set('templates.json', { version: 1, items: [pack('old', { name: '海报套装' })] })
    handle('template_market_download', () => ({ pack: canvasPack(), files: downloaded('assets/a1.png', 'assets/k.png'), tags: ['海报'] }))
    handle('template_market_installed', () => {
      throw '模板服务暂时不可用'
    })
    handle('delete_app_data_file', ({ path }) => {
      if (String(path).endsWith('k.png')) throw '删除失败'
      return null
    })
    const got = await installMarketTemplate(MARKET_ID)
    const stored = (files.get('templates.json') as { items: TemplatePack[] }).items
    expect(stored.map((t) => t.name)).toEqual(['海报套装（市场）', '海报套装'])
    expect(stored[0].id).toBe(got.id)
    expect(callsOf('template_market_download')).toEqual([{ id: MARKET_ID }])
    expect(callsOf('template_market_installed')).toEqual([{ id: MARKET_ID }])
    expect(callsOf('delete_app_data_file').map((c) => c.path)).toEqual([`${INBOX}/assets_a1.png`, `${INBOX}/assets_k.png`])
  })

  it('a failed conversion keeps the downloaded files and reports nothing', async () => {
    handle('template_market_download', () => ({ pack: { kind: 'canvas' }, files: downloaded('assets/a1.png'), tags: [] }))
    await expect(installMarketTemplate(MARKET_ID)).rejects.toThrow('模板包内容不对')
    expect(commandsCalled()).toEqual(['template_market_download'])
  })

  it('two installs of one id run one after the other', async () => {
    const order: string[] = []
    let release: () => void = () => {}
    let first = true
    handle('template_market_download', async () => {
      order.push('download')
      if (first) {
        first = false
        await new Promise<void>((r) => (release = r))
      }
      order.push('downloaded')
      return { pack: canvasPack(), files: [], tags: [] }
    })
    handle('template_market_installed', () => null)
    const a = installMarketTemplate(MARKET_ID)
    const b = installMarketTemplate(MARKET_ID)
    await vi.waitFor(() => expect(order).toEqual(['download']))
    release()
    await Promise.all([a, b])
    expect(order).toEqual(['download', 'downloaded', 'download', 'downloaded'])
    const stored = (files.get('templates.json') as { items: TemplatePack[] }).items
    expect(stored.map((t) => t.name)).toEqual(['海报套装（市场）', '海报套装'])
  })
})
