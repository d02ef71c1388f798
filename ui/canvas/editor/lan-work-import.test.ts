// The import of colleagues' works as the grid and the canvas editor run it, against the
// fake bridge: the lists refresh on mount, a first clone lands in the group "来自…",
// a second asks "copy or overwrite", and a shared work asks before it is edited.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, type Component } from 'vue'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))
vi.mock('@vue-flow/core', () => ({
  VueFlow: defineComponent({ setup: (_p, { slots }) => () => h('div', { 'data-flow-stub': '' }, slots.default?.()) }),
  Handle: defineComponent({ render: () => null }),
  Position: { Left: 'left', Right: 'right' },
}))
vi.mock('@vue-flow/minimap', () => ({ MiniMap: defineComponent({ render: () => null }) }))

// The works' state lives in modules: each test loads them, and the views, afresh.
let bridge: typeof import('@/models/testing/fake-bridge')
let toasts: (typeof import('@/components/ui/testing/toast-recorder'))['toasts']
let mountInFrame: (typeof import('@/components/ui/testing/in-frame'))['mountInFrame']
let files: Map<string, unknown>

const ALIAS = '小王'
const PEER = 'f'.repeat(64)

beforeEach(async () => {
  vi.resetModules()
  bridge = (await import('@/platform/bridge')) as unknown as typeof bridge
  const recorder = (await import('@/components/ui/toast')) as unknown as typeof import('@/components/ui/testing/toast-recorder')
  toasts = recorder.toasts
  mountInFrame = (await import('@/components/ui/testing/in-frame')).mountInFrame
  ;(await import('@/workbench/testing/fresh-workbench')).freshWorkbench()
  // The mocked bridge and toasts stay one instance across module resets: cleared here.
  bridge.resetBridge()
  recorder.resetToasts()
  bridge.handle('get_catalog_paths', () => ({}))
  bridge.handle('catalog_has_remote', () => false)
  files = bridge.memoryStore()
  bridge.handle('list_webhooks', () => ({ items: [] }))
  bridge.handle('delete_app_data_file', () => null)
  bridge.handle('lan_refresh', () => ({}))
})

function catalogWith(card: Record<string, unknown>, online = true) {
  const answer = [{ peerId: PEER, alias: ALIAS, online, items: [{ groupName: '分享组', updatedAt: 1, fileCount: 1, byteSize: 3, ...card }] }]
  bridge.handle('lan_work_refresh', () => answer)
  bridge.handle('lan_work_catalog', () => answer)
}

/** The peer's work as lan_work_clone answers it; each clone brings fresh file copies. */
function answerClones(kind: 'grid-row' | 'canvas-graph', work: (n: number) => Record<string, unknown>) {
  let n = 0
  bridge.handle('lan_work_clone', (args) => {
    n += 1
    const origin = { peerId: args.peerId, remoteId: args.remoteId, alias: ALIAS }
    return kind === 'grid-row' ? { kind, origin, row: work(n) } : { kind, origin, graph: work(n) }
  })
}

async function mount(component: Component): Promise<VueWrapper> {
  const { frame } = mountInFrame(component, {})
  await flushPromises()
  return frame
}

async function click(frame: VueWrapper, selector: string): Promise<void> {
  await frame.find(selector).trigger('click')
  await flushPromises()
}

const sheetButton = (label: string) => [...document.querySelectorAll<HTMLButtonElement>('.lv-sheet button')].find((b) => b.textContent?.trim() === label)
async function pressInSheet(label: string): Promise<void> {
  const button = sheetButton(label)
  expect(button, label).toBeDefined()
  button!.click()
  await flushPromises()
}

const imports = () => ((files.get('lan-work-imports.json') as { items: Record<string, unknown>[] } | undefined)?.items ?? []).map((r) => `${r.kind}:${r.remoteId}:${r.localId}:${r.alias}`)

describe('the grid', { timeout: 60_000 }, () => {
  const peerRow = (n: number) => ({
    id: 'row-peer',
    name: '海报',
    groupId: 'g',
    shared: true,
    status: 'succeeded',
    cells: [{ moduleKey: 'image-upload-single', mediaFiles: [{ name: 'cat.png', dataUrl: '', path: `/d/grid-files/cat-${n}.png` }] }],
  })

  it('clones a row into 来自小王, asks the second time, and copies again or overwrites in place', async () => {
    files.set('tasks.json', { version: 3, groups: [{ id: 'mine', name: '我的' }], rows: [{ id: 'row-mine', name: '海报', groupId: 'mine', cells: [] }] })
    catalogWith({ kind: 'grid-row', id: 'row-peer', name: '海报' })
    answerClones('grid-row', peerRow)
    const GridWorkbench = (await import('@/workbench/GridWorkbench.vue')).default
    const frame = await mount(GridWorkbench)
    expect(bridge.commandsCalled().filter((c) => c.startsWith('lan_'))).toEqual(expect.arrayContaining(['lan_work_catalog', 'lan_refresh', 'lan_work_refresh']))
    await click(frame, '[data-lan-works-fold]')
    expect(frame.find('[data-lan-work-name]').text()).toBe('海报')

    await click(frame, '[data-lan-work-add]')
    expect(bridge.callsOf('lan_work_clone')).toEqual([{ peerId: PEER, kind: 'grid-row', remoteId: 'row-peer', mode: 'copy' }])
    expect(toasts.success).toEqual(['已添加到本机'])
    const group = frame.findAll('[data-group]').at(-1)!
    expect((group.find('.group-name').element as HTMLInputElement).value).toBe('来自小王')
    const names = () => frame.findAll('[data-row-name]').map((w) => (w.element as HTMLInputElement).value)
    // A first clone keeps its name beside a local twin.
    expect(names()).toEqual(['海报', '海报'])
    expect(group.find('.wrow-alias').text()).toBe('来自 \u2068小王\u2069 的副本')
    const firstId = group.find('[data-row]').attributes('data-row')!
    expect(imports()).toEqual([`grid-row:row-peer:${firstId}:小王`])

    await click(frame, '[data-lan-work-add]')
    expect(document.querySelector('[data-lan-clone-text]')?.textContent).toBe(' 本机已有「\u2068海报\u2069」（来自 \u2068小王\u2069）。覆盖会换成对方现在的快照。 ')
    await pressInSheet('再拷一份')
    expect(bridge.callsOf('lan_work_clone')[1]).toEqual({ peerId: PEER, kind: 'grid-row', remoteId: 'row-peer', mode: 'copy', overwriteLocalId: firstId })
    expect(names()).toEqual(['海报', '海报', '海报 副本'])
    const copyId = frame.findAll('[data-row]').at(-1)!.attributes('data-row')!

    // The newest import is the one an overwrite replaces, in place, keeping its id.
    await click(frame, '[data-lan-work-add]')
    await pressInSheet('覆盖')
    expect(bridge.callsOf('lan_work_clone')[2]).toMatchObject({ mode: 'overwrite', overwriteLocalId: copyId })
    expect(frame.findAll('[data-row]').map((r) => r.attributes('data-row')).at(-1)).toBe(copyId)
    expect(names()).toEqual(['海报', '海报', '海报'])
    expect(bridge.callsOf('delete_app_data_file').map((a) => a.path)).toEqual(['/d/grid-files/cat-2.png'])
    expect(imports()).toEqual([`grid-row:row-peer:${firstId}:小王`, `grid-row:row-peer:${copyId}:小王`])

    // 取消 does nothing; deleting a row forgets its record.
    await click(frame, '[data-lan-work-add]')
    await pressInSheet('取消')
    expect(bridge.callsOf('lan_work_clone')).toHaveLength(3)
    await click(frame, `[data-row="${copyId}"] [data-row-delete]`)
    expect(imports()).toEqual([`grid-row:row-peer:${firstId}:小王`])
    expect(toasts.error).toEqual([])
    frame.unmount()
  })

  it('shows a failed clone and inserts nothing; a shared row asks once before an edit', async () => {
    files.set('tasks.json', { version: 3, groups: [{ id: 'mine', name: '我的', shared: true }], rows: [{ id: 'row-mine', name: '海报', groupId: 'mine', cells: [] }] })
    catalogWith({ kind: 'grid-row', id: 'row-peer', name: '海报' })
    bridge.handle('lan_work_clone', () => Promise.reject('下载失败 500'))
    const GridWorkbench = (await import('@/workbench/GridWorkbench.vue')).default
    const frame = await mount(GridWorkbench)
    await click(frame, '[data-lan-works-fold]')
    await click(frame, '[data-lan-work-add]')
    expect(toasts.error).toEqual(['下载失败 500'])
    expect(frame.findAll('[data-row]')).toHaveLength(1)
    expect(files.has('lan-work-imports.json')).toBe(false)

    const name = frame.find('[data-row-name]')
    await name.setValue('新名字')
    await flushPromises()
    expect(document.querySelector('[data-lan-edit-sheet]')).not.toBeNull()
    await pressInSheet('取消')
    expect((name.element as HTMLInputElement).value).toBe('海报')
    await name.setValue('新名字')
    await pressInSheet('继续编辑')
    await name.setValue('新名字')
    await flushPromises()
    expect((name.element as HTMLInputElement).value).toBe('新名字')
    expect(document.querySelector('[data-lan-edit-sheet]')).toBeNull()
    frame.unmount()
  })
})

describe('the canvas editor', { timeout: 60_000 }, () => {
  const canvas = (id: string, groupId = 'g') => ({ id, name: id, groupId, nodes: [] })
  const peerGraph = (n: number) => ({
    version: 1,
    id: 'graph-peer',
    name: '流程',
    groupId: 'x',
    shared: true,
    createdAt: 1,
    updatedAt: 2,
    nodes: [{ id: 'n1', type: 'input.image', config: { files: [{ name: 'cat.png', path: `/d/canvas-files/cat-${n}.png` }] }, position: { x: 0, y: 0 } }],
    edges: [],
  })

  async function mountCanvas(graphs: unknown[], groups = [{ id: 'g', name: 'G' }]) {
    files.set('appearance.json', { canvasPanels: { library: true, sideTab: 'graphs' } })
    files.set('graphs.json', { version: 1, groups, graphs, currentId: '' })
    const CanvasWorkbench = (await import('@/canvas/editor/CanvasWorkbench.vue')).default
    return mount(CanvasWorkbench)
  }

  it('at 50 canvases refuses a new clone but overwrites an earlier one', async () => {
    catalogWith({ kind: 'canvas-graph', id: 'graph-peer', name: '流程', nodeCount: 1 })
    answerClones('canvas-graph', peerGraph)
    const graphs = Array.from({ length: 50 }, (_, i) => canvas(`c${i}`))
    files.set('lan-work-imports.json', { items: [{ peerId: PEER, remoteId: 'graph-peer', kind: 'canvas-graph', localId: 'c7', alias: '旧名', importedAt: 1 }] })
    const frame = await mountCanvas(graphs)
    expect(frame.find('[data-lan-work-limit]').exists()).toBe(true)
    expect(frame.find('[data-graph-item="c7"] [data-graph-from]').text()).toBe('来自 \u2068旧名\u2069 的副本')

    // The limit is tested again when the work is added (a list drawn before the 50th canvas).
    const flow = frame.findComponent({ name: 'LanWorkList' })
    flow.vm.$emit('add', { peerId: PEER, alias: ALIAS, online: true, card: { kind: 'canvas-graph', id: 'graph-peer', name: '流程', groupName: '', updatedAt: 1, fileCount: 1, byteSize: 1 } })
    await flushPromises()
    await pressInSheet('再拷一份')
    expect(toasts.error).toEqual(['最多 50 张画布'])
    expect(bridge.callsOf('lan_work_clone')).toEqual([])

    flow.vm.$emit('add', { peerId: PEER, alias: ALIAS, online: true, card: { kind: 'canvas-graph', id: 'graph-peer', name: '流程', groupName: '', updatedAt: 1, fileCount: 1, byteSize: 1 } })
    await flushPromises()
    await pressInSheet('覆盖')
    expect(toasts.success).toEqual(['已添加到本机'])
    expect(frame.findAll('[data-graph-item]')).toHaveLength(50)
    const moved = frame.find('[data-graph-item="c7"]')
    expect(moved.get('[data-graph-name]').text()).toBe('流程')
    expect(moved.find('[data-graph-from]').text()).toBe('来自 \u2068小王\u2069 的副本')
    // It moved into the group of the peer's alias now, and is the current canvas.
    const group = moved.element.closest('[data-graph-group]')!
    expect((group.querySelector('input') as HTMLInputElement).value).toBe('来自小王')
    expect(moved.classes('current')).toBe(true)
    expect(imports()).toEqual(['canvas-graph:graph-peer:c7:小王'])
    frame.unmount()
  })

  it('asks before a shared canvas changes and resumes the held rename on 继续编辑', async () => {
    catalogWith({ kind: 'canvas-graph', id: 'graph-peer', name: '流程' }, false)
    const frame = await mountCanvas([canvas('c1', 'shared'), canvas('c2', 'plain')], [
      { id: 'shared', name: 'S', shared: true } as never,
      { id: 'plain', name: 'P' } as never,
    ])
    // An offline peer's card stays listed, but cannot be added.
    expect(frame.find('[data-lan-work]').attributes('data-offline')).toBeDefined()
    // The name's field, once its rename has started.
    const fieldOf = async (id: string) => {
      if (!frame.find(`[data-graph-item="${id}"] input`).exists()) await frame.get(`[data-graph-item="${id}"] [data-graph-rename]`).trigger('click')
      return frame.get(`[data-graph-item="${id}"] input`)
    }
    const valueOf = async (id: string) => ((await fieldOf(id)).element as HTMLInputElement).value
    // setValue sends input and change.
    await (await fieldOf('c1')).setValue('改名')
    await flushPromises()
    expect(document.querySelector('[data-lan-edit-sheet]')).not.toBeNull()
    expect(await valueOf('c1')).toBe('c1')
    await pressInSheet('继续编辑')
    expect(await valueOf('c1')).toBe('改名')
    // A canvas outside shared groups never asks.
    await (await fieldOf('c2')).setValue('也改')
    await flushPromises()
    expect(document.querySelector('[data-lan-edit-sheet]')).toBeNull()
    expect(await valueOf('c2')).toBe('也改')
    // Once confirmed, the canvas is edited without asking until its sharing goes off and on again.
    await (await fieldOf('c1')).setValue('再改')
    await flushPromises()
    expect(document.querySelector('[data-lan-edit-sheet]')).toBeNull()
    await frame.find('[data-graph-group="shared"] [data-graph-group-share]').trigger('click')
    await flushPromises()
    await frame.find('[data-graph-group="shared"] [data-graph-group-share]').trigger('click')
    await flushPromises()
    await (await fieldOf('c1')).setValue('三改')
    await flushPromises()
    expect(document.querySelector('[data-lan-edit-sheet]')).not.toBeNull()
    await pressInSheet('取消')
    expect(await valueOf('c1')).toBe('再改')
    frame.unmount()
  })
})
