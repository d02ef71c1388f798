import { describe, expect, it, vi } from 'vitest'
import { freshBridge } from '@/platform/testing/fresh-bridge'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('./editor-state', async (orig) => ({
  ...(await orig<typeof import('./editor-state')>()),
  // The editor's code is not what these cases are about.
  loadImageEditor: async () => ({}),
}))

async function fresh(stored: Record<string, unknown>) {
  const bridge = await freshBridge()
  const files = bridge.memoryStore(stored)
  bridge.handle('get_catalog_paths', () => ({ dataDir: '/data' }))
  bridge.handle('delete_app_data_file', ({ path }) => void files.delete(String(path).replace('/data/', '')))
  const draft = await import('./editor-draft')
  const { imageEditorState } = await import('./editor-state')
  return { bridge, files, draft, state: imageEditorState }
}

const SOURCE = { src: 'data:image/png;base64,AAAA', path: '/data/outputs/a.png', fileName: '', mime: 'image/png', bytes: new Uint8Array([1]), fromOriginal: true }

describe('the image editor\'s draft', () => {
  it('written at a handover, opened once by the next page as an edit not saved yet, of the same file', async () => {
    const first = await fresh({})
    await first.draft.writeEditorDraft(SOURCE, { base64: 'iVBORw0K', mime: 'image/png' })
    const written = first.files.get('editor-draft.json')
    expect(written).toEqual({ version: 1, src: '', path: '/data/outputs/a.png', fileName: '', fromOriginal: true, mime: 'image/png', base64: 'iVBORw0K' })

    const next = await fresh({ 'editor-draft.json': written })
    expect(await next.draft.reopenEditorDraft()).toBe(true)
    expect(next.state.open).toBe(true)
    expect(next.state.source).toMatchObject({ path: '/data/outputs/a.png', fromOriginal: true, mime: 'image/png', draft: true })
    expect([...(next.state.source?.bytes ?? [])]).toEqual([...atob('iVBORw0K')].map((c) => c.charCodeAt(0)))
    expect(next.files.has('editor-draft.json')).toBe(false)
    next.state.open = false
    expect(await next.draft.reopenEditorDraft()).toBe(false)
  })

  it.each([
    ['no draft', {}],
    ['a draft that is no picture', { 'editor-draft.json': { version: 1, mime: 'text/plain', base64: 'AAAA' } }],
    ['a draft without its picture', { 'editor-draft.json': { version: 1, mime: 'image/png', base64: '' } }],
  ])('%s: nothing opens, and nothing is left for the next start', async (_n, stored) => {
    const { draft, files, state } = await fresh(stored)
    expect(await draft.reopenEditorDraft()).toBe(false)
    expect(state.open).toBe(false)
    expect(files.has('editor-draft.json')).toBe(false)
  })
})
