import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { BROKEN, callsOf, handle, memoryStore } from '@/models/testing/fake-bridge'
import { toasts } from '@/components/ui/testing/toast-recorder'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import { flushAllStores } from '@/platform/close-flow'
import { afterFirstFrame } from '@/platform/first-frame'
import GridWorkbench from './GridWorkbench.vue'
import { parseTaskStore, type TaskRow } from './grid'
import { freshWorkbench } from './testing/fresh-workbench'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

const goodStore = (name: string) => ({
  version: 3,
  groups: [{ id: 'group-1', name: 'G', shared: false, collapsed: false }],
  rows: [{ id: 'row-a-00000', name, groupId: 'group-1', status: 'running', cells: [] }],
})

beforeEach(() => {
  freshWorkbench()
  handle('backup_data_file', () => 'tasks.2026.bak.json')
})

/** The grid as the user meets it: loaded and drawn. */
async function mountGrid() {
  const { frame } = mountInFrame(GridWorkbench, {})
  await flushPromises()
  await afterFirstFrame()
  return frame
}

const rowNames = (frame: Awaited<ReturnType<typeof mountGrid>>) =>
  frame.findAll('[data-row-name]').map((w) => (w.element as HTMLInputElement).value)

// Twelve cells of selects per row make each mount slow in jsdom on a busy machine.
describe('GridWorkbench store', { timeout: 60_000 }, () => {
  it('loads tasks.json, turns a going run idle, and keeps a backup of the file it parsed', async () => {
    const files = memoryStore({ 'tasks.json': goodStore('海报') })
    const frame = await mountGrid()
    expect(rowNames(frame)).toEqual(['海报'])
    expect(frame.find('[data-row]').attributes('data-status')).toBe('idle')
    // The backup goes once the rows are drawn.
    await vi.waitFor(() => expect(files.get('tasks.bak.json')).toEqual(goodStore('海报')))
    expect(toasts.error).toEqual([])
    frame.unmount()
  })

  it.each([
    ['a file as this page writes it is not written again', 'idle', 0],
    ['a file the load changed (a going run turns idle) is written back', 'running', 1],
  ])('on opening, %s', async (_name, status, writes) => {
    // As this page writes it, with keys in the order the core stores them (sorted).
    const written = parseTaskStore(goodStore('海报'), { models: [] })
    written.rows[0].status = status as TaskRow['status']
    const sorted = (v: unknown): unknown =>
      Array.isArray(v) ? v.map(sorted) : v && typeof v === 'object' ? Object.fromEntries(Object.entries(v).sort(([a], [b]) => (a < b ? -1 : 1)).map(([k, x]) => [k, sorted(x)])) : v
    const files = memoryStore({ 'tasks.json': sorted(JSON.parse(JSON.stringify(written))) })
    const frame = await mountGrid()
    await vi.waitFor(() => expect(files.get('tasks.bak.json')).toBeDefined())
    await flushAllStores()
    expect(callsOf('write_data_json').filter((a) => a.fileName === 'tasks.json')).toHaveLength(writes)
    // A later edit is written as ever.
    await frame.find('[data-grid-add-row]').trigger('click')
    await flushPromises()
    await flushAllStores()
    expect(callsOf('write_data_json').filter((a) => a.fileName === 'tasks.json')).toHaveLength(writes + 1)
    frame.unmount()
  })

  it('falls back to tasks.bak.json when tasks.json does not read, and keeps the damaged file before writing', async () => {
    const files = memoryStore({ 'tasks.json': BROKEN, 'tasks.bak.json': goodStore('备份里的行') })
    const frame = await mountGrid()
    expect(rowNames(frame)).toEqual(['备份里的行'])
    expect(toasts.error).toEqual(['多维表文件读不出来，已从备份恢复'])
    // The backup is not overwritten from a file that did not parse.
    expect(callsOf('write_data_json').filter((a) => a.fileName === 'tasks.bak.json')).toEqual([])
    await frame.find('[data-grid-add-row]').trigger('click')
    await flushPromises()
    await flushAllStores()
    expect(callsOf('backup_data_file')).toEqual([{ fileName: 'tasks.json' }])
    const written = files.get('tasks.json') as { version: number; rows: { name: string }[] }
    expect(written.version).toBe(3)
    expect(written.rows.map((r) => r.name)).toEqual(['备份里的行', '任务 2'])
    frame.unmount()
  })

  it('starts empty when neither file reads', async () => {
    memoryStore({ 'tasks.json': BROKEN })
    const frame = await mountGrid()
    expect(frame.findAll('[data-row]')).toHaveLength(0)
    expect(frame.text()).toContain('还没有任务')
    frame.unmount()
  })

  it('deletes a row with the grid files only it used', async () => {
    const shared = { name: 's.png', path: '/d/grid-files/s.png', dataUrl: '', mimeType: 'image/png' }
    const own = { name: 'o.png', path: '/d/grid-files/o.png', dataUrl: '', mimeType: 'image/png' }
    const cells = (files: unknown[]) => [{ moduleKey: 'image-upload-multi', mediaFiles: files }]
    memoryStore({
      'tasks.json': {
        version: 3,
        groups: [{ id: 'g', name: 'G' }],
        rows: [
          { id: 'row-a-00000', name: 'a', groupId: 'g', cells: cells([shared, own]) },
          { id: 'row-b-00000', name: 'b', groupId: 'g', cells: cells([shared]) },
        ],
      },
    })
    handle('delete_app_data_file', () => null)
    const frame = await mountGrid()
    await frame.find('[data-row="row-a-00000"] [data-row-delete]').trigger('click')
    await flushPromises()
    expect(rowNames(frame)).toEqual(['b'])
    expect(callsOf('delete_app_data_file')).toEqual([{ path: '/d/grid-files/o.png' }])
    frame.unmount()
  })
})

describe('GridWorkbench cells and downloads', { timeout: 60_000 }, () => {
  const file = (name: string, kind = 'outputs') => ({ name, path: `/d/${kind}/${name}`, dataUrl: '', mimeType: 'image/png' })

  it('全部下载 saves the images every output cell shows now, and no input or older image', async () => {
    memoryStore({
      'appearance.json': { downloadMode: 'folder', downloadFolder: '/pics' },
      'tasks.json': {
        version: 3,
        groups: [{ id: 'g', name: 'G' }],
        rows: [
          {
            id: 'row-a-00000',
            groupId: 'g',
            imageHistory: [{ kind: 'image', path: '/d/outputs/old.png', createdAt: 1 }],
            cells: [{ moduleKey: 'image-upload-single', mediaFiles: [file('in.png', 'grid-files')] }, { moduleKey: 'ai-image-generation' }, { moduleKey: 'output-image', mediaFiles: [file('a.png'), file('b.png')] }],
          },
          { id: 'row-b-00000', groupId: 'g', cells: [{ moduleKey: 'output-image', mediaFiles: [file('c.png')] }] },
        ],
      },
    })
    handle('unique_user_file', ({ dir, fileName }) => `${dir}/${fileName}`)
    handle('read_app_data_file', ({ path }) => {
      if (String(path).endsWith('b.png')) throw '文件不存在'
      return btoa(String(path))
    })
    handle('write_user_file', () => null)
    const frame = await mountGrid()
    await frame.find('[data-grid-download-all]').trigger('click')
    await flushPromises()
    expect(callsOf('write_user_file').map((c) => c.path)).toEqual(['/pics/a.png', '/pics/c.png'])
    expect(toasts.error).toEqual(['已保存 2 张，1 张没能保存：读不到这张图'])
    frame.unmount()
  })

  it('全部下载 is off while no output cell holds an image', async () => {
    memoryStore({ 'tasks.json': goodStore('空行') })
    const frame = await mountGrid()
    expect(frame.find('[data-grid-download-all]').attributes('disabled')).toBeDefined()
    frame.unmount()
  })

  it('a drag is taken by the cell under it: marked by whether the cell takes its kind, and dropped text fills a text cell', async () => {
    memoryStore({
      'tasks.json': {
        version: 3,
        groups: [{ id: 'g', name: 'G' }],
        rows: [{ id: 'row-a-00000', groupId: 'g', cells: [{ moduleKey: 'text-input-multi', inputData: '灯塔' }, { moduleKey: 'ai-image-generation' }] }],
      },
    })
    const frame = await mountGrid()
    // Plain text dragged in from outside the page; jsdom has no DataTransfer.
    const drag = (type: string, at: string) => {
      const e = new Event(type, { bubbles: true, cancelable: true })
      const dataTransfer = { types: ['text/plain'], files: [], getData: (t: string) => (t === 'text/plain' ? '钟楼' : ''), effectAllowed: 'copy', dropEffect: 'none' }
      Object.defineProperty(e, 'dataTransfer', { value: dataTransfer })
      frame.find(at).element.dispatchEvent(e)
      return e.defaultPrevented
    }
    const marks = () => frame.findAll('[data-cell]').map((c) => ['is-good', 'is-refused'].filter((k) => c.classes(k)).join())

    expect(drag('dragover', '[data-row-name]')).toBe(false)
    expect(drag('dragover', '[data-cell="0"] [data-cell-text]')).toBe(true)
    expect(drag('dragenter', '[data-cell="1"]')).toBe(false)
    await flushPromises()
    expect(marks().slice(0, 3)).toEqual(['is-good', 'is-refused', ''])
    drag('dragleave', '[data-cell="0"] [data-cell-text]')
    await flushPromises()
    expect(marks()[0]).toBe('')

    expect(drag('drop', '[data-cell="1"]')).toBe(false)
    expect(drag('drop', '[data-cell="0"] [data-cell-text]')).toBe(true)
    await flushPromises()
    expect((frame.find('[data-cell="0"] [data-cell-text]').element as HTMLTextAreaElement).value).toBe('灯塔\n钟楼')
    frame.unmount()
  })

  it.each([
    ['fed by text only, a model that needs references is shown with why', 'text-input-single', [], ['需要参考图', '']],
    ['fed by an image, a model that takes none is shown with why', 'image-upload-single', [file('in.png', 'grid-files')], ['', '不支持参考图']],
  ])('the AI cell picker, %s', async (_n, sourceKey, mediaFiles, reasons) => {
    const model = (id: string, refs: string) => ({ id, label: id, vendor: 'gpt', vendorLabel: 'GPT', mode: 'image', providerKind: 'openai-image', refs })
    memoryStore({
      'models.prefs.json': { version: 2, models: [model('needs-refs', 'required'), model('no-refs', 'none')] },
      'tasks.json': {
        version: 3,
        groups: [{ id: 'g', name: 'G' }],
        rows: [{ id: 'row-a-00000', groupId: 'g', cells: [{ moduleKey: sourceKey, inputData: '灯塔', mediaFiles }, { moduleKey: 'ai-image-generation' }] }],
      },
    })
    const frame = await mountGrid()
    await frame.find('[data-cell="1"] [data-model-picker]').trigger('click')
    await flushPromises()
    const options = [...document.querySelectorAll('[data-model-option]')]
    expect(options.map((o) => o.getAttribute('data-model-option'))).toEqual(['needs-refs', 'no-refs'])
    expect(options.map((o) => (o.querySelector('span + span')?.textContent ?? '').trim())).toEqual(reasons)
    expect(options.map((o) => (o as HTMLButtonElement).disabled)).toEqual(reasons.map((r) => r !== ''))
    frame.unmount()
  })
})
