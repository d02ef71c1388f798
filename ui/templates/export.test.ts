import { beforeEach, describe, expect, it, vi } from 'vitest'
import { callsOf, handle, memoryStore, resetBridge } from '@/platform/testing/fake-bridge'
import {
  exportPackPaths,
  exportTemplatePack,
  looksLikeLocalPath,
  mimeExtension,
  submitBlocker,
  submitHints,
  submitTemplate,
  TemplateExportError,
  validateTemplateExport,
} from './export'
import { pack } from './testing/fixtures'
import { graph, node } from '@/canvas/engine/testing/graphs'
import type { TemplateInput, TemplatePack } from './types'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

beforeEach(() => resetBridge())

const input: TemplateInput = { id: 'i1', label: '图', type: 'image', list: false, required: true, bind: { target: 'node', nodeId: 'n1' }, example: '/d/template-files/ex.png' }
const asset = (id: string, path: string, mimeType = 'image/png', name = `${id}.png`) => ({ id, name, mimeType, path })

// Nodes with exactly the given config, no defaults, so the export's rewrite is all that changes.
const bare = (id: string, type: string, config: Record<string, unknown>) => ({ ...node(id, type), config })

function publishable(extra: Partial<TemplatePack> = {}): TemplatePack {
  return pack('t1', {
    name: '海报',
    summary: '放一张图',
    kind: 'canvas',
    origin: { kind: 'canvas', sourceId: 'c1', sourceName: '画布' },
    inputs: [input],
    assets: [asset('ex', '/d/template-files/ex.png'), asset('cv', '/d/template-files/cv.jpeg', 'image/jpeg', 'cv.jpeg'), asset('nofile', '')],
    cover: '/d/template-files/cv.jpeg',
    workflow: {
      doc: graph(
        [
          bare('n1', 'input.image', { path: '/d/template-files/ex.png' }),
          bare('n2', 'input.image', { path: '/Users/me/Desktop/a.png', rel: 'sub/a.png' }),
          bare('n3', 'input.image', { path: '/home/me', other: '/home/me' }),
          bare('n4', 'input.image', { example: 'D:\\pics\\x.png' }),
          bare('n5', 'output.save', { dir: '/home/me/out' }),
        ],
        [],
        { id: 'd', name: 'd' },
      ),
    },
    embeddedRows: [{ imageHistory: [{ path: '/x.png' }], cells: [{ dataUrl: 'data:image/png;base64,AAAA', path: 'relative/x.png' }] } as never],
    favorite: true,
    tags: ['海报'],
    modelOverrides: { studio: { vendor: 'v', model: 'm' } },
    submission: { id: 's1', status: 'rejected', updatedAt: 1 },
    ...extra,
  })
}

describe('checks before publishing', () => {
  it('reports every problem, in order', () => {
    const many = Array.from({ length: 41 }, (_, i) => asset(`a${i}`, `/d/template-files/${i}.png`))
    expect(validateTemplateExport(pack('x', { name: '  ', summary: ' \n', inputs: [], assets: many }))).toEqual([
      '先写名称',
      '先补说明',
      '至少要有一个对外输入',
      '素材太多（含示例图），去掉几张示例图',
    ])
    expect(validateTemplateExport(publishable({ assets: many.slice(0, 40) }))).toEqual([])
  })

  it('the reason that blocks submitting is the first that applies', () => {
    const ok = { profile: { mode: 'remote', email: 'a@b.c' }, sessionOk: true, pending: false }
    const cases: [string, Parameters<typeof submitBlocker>[1], TemplatePack, string][] = [
      ['local mode wins over everything', { profile: { mode: 'local', email: '' }, sessionOk: false, pending: true }, pack('x', { name: '' }), '本地模式不能投稿'],
      ['no profile yet', { ...ok, profile: null }, publishable(), '先到账号页验证邮箱'],
      ['no e-mail', { ...ok, profile: { mode: 'remote', email: '  ' } }, publishable(), '先到账号页验证邮箱'],
      ['no session', { ...ok, sessionOk: false, pending: true }, publishable(), '请重新验证邮箱'],
      ['pending before the checks of the pack', { ...ok, pending: true }, pack('x', { name: '' }), '已有一份在审'],
      ['the first check of the pack', ok, pack('x', { name: '', summary: '' }), '先写名称'],
      ['nothing blocks', ok, publishable(), ''],
    ]
    for (const [what, checks, p, want] of cases) expect(submitBlocker(p, checks), what).toBe(want)
  })

  it('hints come from the flags', () => {
    expect(submitHints(publishable({ flags: { confirmAutoPass: true, maxDelaySec: 30, networkNodes: 0 } }))).toEqual([
      '有人工确认，模板运行时会自动通过',
      '有延时，最长 30 秒',
    ])
    expect(submitHints(publishable())).toEqual([])
  })
})

describe('the public pack', () => {
  it('mimeExtension: by type first, then the name, else none', () => {
    const cases: [string, string, string][] = [
      ['image/png', 'a.jpg', '.png'],
      ['image/jpeg', 'a.png', '.jpg'],
      ['image/jpg', '', '.jpg'],
      ['image/webp', '', '.webp'],
      ['image/gif', '', '.gif'],
      ['application/octet-stream', 'clip.MOV', '.MOV'],
      ['', 'archive.tar.gz', '.gz'],
      ['', 'noext', ''],
      ['', 'trailing.', ''],
      ['', 'odd.p-g', ''],
    ]
    for (const [type, name, want] of cases) expect(mimeExtension(type, name), `${type} ${name}`).toBe(want)
  })

  it('looksLikeLocalPath: drive, network and every absolute Unix path', () => {
    const yes = ['C:\\Users\\me\\a.png', 'd:/pics/x.jpg', '\\\\server\\share\\x', '/home/me', '/Users/me/a.png', '/']
    const no = ['', 'assets/a.png', 'relative/x', 'C:relative', 'https://example.com/a.png', 'data:image/png;base64,AA', '～/a']
    for (const t of yes) expect(looksLikeLocalPath(t), t).toBe(true)
    for (const t of no) expect(looksLikeLocalPath(t), t).toBe(false)
  })

  it('exportPackPaths maps known files, empties other local paths and local-only state', () => {
    const map = new Map([['/d/a.png', 'assets/a.png']])
    const value = { path: '/d/a.png', example: '/d/b.png', dir: '/out', dataUrl: 'data:x', imageHistory: [1], deep: [{ path: 'rel/x.png', n: 1 }], note: '/d/b.png' }
    expect(exportPackPaths(value, map)).toEqual({ path: 'assets/a.png', example: '', dir: '', dataUrl: '', imageHistory: [], deep: [{ path: 'rel/x.png', n: 1 }], note: '/d/b.png' })
  })

  it('exportTemplatePack answers the pack with zip paths and the files to pack', () => {
    const t = publishable()
    const before = JSON.stringify(t)
    const { pack: out, files } = exportTemplatePack(t)
    expect(JSON.stringify(t)).toBe(before)
    expect(files).toEqual([
      { id: 'ex', path: '/d/template-files/ex.png', zipPath: 'assets/ex.png' },
      { id: 'cv', path: '/d/template-files/cv.jpeg', zipPath: 'assets/cv.jpg' },
    ])
    expect(out.assets.map((a) => a.path)).toEqual(['assets/ex.png', 'assets/cv.jpg', 'assets/nofile.png'])
    expect(out.cover).toBe('assets/cv.jpg')
    expect(out.inputs[0].example).toBe('assets/ex.png')
    const nodes = (out.workflow as { doc: { nodes: { config: Record<string, unknown> }[] } }).doc.nodes
    expect(nodes.map((n) => n.config)).toEqual([
      { path: 'assets/ex.png' },
      { path: '', rel: 'sub/a.png' },
      { path: '', other: '/home/me' },
      { example: '' },
      { dir: '' },
    ])
    expect(out.embeddedRows).toEqual([{ imageHistory: [], cells: [{ dataUrl: '', path: 'relative/x.png' }] }])
    for (const key of ['submission', 'favorite', 'tags', 'modelOverrides']) expect(out).not.toHaveProperty(key)
    expect(JSON.stringify(out)).not.toMatch(/\/d\/|\/Users\/|\/home\/me\/out|D:\\\\/)
  })

  it('a cover outside the assets leaves the pack\'s cover empty; a blank name throws the export error', () => {
    expect(exportTemplatePack(publishable({ cover: '/elsewhere/c.png' })).pack.cover).toBe('')
    let thrown: unknown
    try {
      exportTemplatePack(publishable({ name: '  ', summary: '' }))
    } catch (e) {
      thrown = e
    }
    expect(thrown).toBeInstanceOf(TemplateExportError)
    expect((thrown as Error).name).toBe('TemplateExportError')
    expect((thrown as Error).message).toBe('先写名称')
  })
})

describe('submitting', () => {
  it('sends the pack and files with the record\'s own name, then keeps the answer in submission', async () => {
    const files = memoryStore({ 'templates.json': { version: 1, items: [publishable()] } })
    handle('template_submit', () => ({ status: 'pending', submissionId: 'sub-9' }))
    const t = publishable({ name: ' 海报 ' })
    expect(await submitTemplate(t)).toEqual({ status: 'pending', submissionId: 'sub-9' })
    const [sent] = callsOf('template_submit')
    expect(sent.name).toBe(' 海报 ')
    expect(sent.summary).toBe('放一张图')
    expect(sent.files).toEqual(exportTemplatePack(t).files)
    expect(sent.pack).toEqual(exportTemplatePack(t).pack)
    const [stored] = (files.get('templates.json') as { items: TemplatePack[] }).items
    expect(stored.submission).toMatchObject({ id: 'sub-9', status: 'pending' })
    expect(stored.submission?.updatedAt).toBe(stored.updatedAt)
    expect(stored.updatedAt).toBeGreaterThan(1)
  })

  it('a failed upload changes nothing locally', async () => {
    const files = memoryStore({ 'templates.json': { version: 1, items: [publishable()] } })
    handle('template_submit', () => {
      throw '名称重复'
    })
    await expect(submitTemplate(publishable())).rejects.toBe('名称重复')
    const [stored] = (files.get('templates.json') as { items: TemplatePack[] }).items
    expect(stored.submission?.status).toBe('rejected')
  })
})
