import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, nextTick, reactive, type Component } from 'vue'
import { TooltipProvider } from 'reka-ui'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import { topLayer } from '@/components/ui/layers'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

async function fresh() {
  const bridge = await freshBridge()
  return {
    bridge,
    Lightbox: (await import('./ImageLightbox.vue')).default,
    Host: (await import('./ImageEditorHost.vue')).default,
    host: await import('./editor-host'),
  }
}

/** The viewer inside the frame's tooltip provider, its props held in a reactive record. */
function withProvider(component: Component, props: Record<string, unknown>) {
  const state = reactive({ ...props })
  let closes = 0
  const w = mount(
    defineComponent({
      render: () => h(TooltipProvider, null, { default: () => h(component, { ...state, onClose: () => (closes += 1) }) }),
    }),
    { attachTo: document.body },
  )
  mounted.push(w)
  return { state, closes: () => closes }
}

let env: Awaited<ReturnType<typeof fresh>>
let mounted: VueWrapper[] = []

beforeEach(async () => {
  env = await fresh()
})
afterEach(() => {
  for (const w of mounted) w.unmount()
  mounted = []
  document.body.innerHTML = ''
  document.documentElement.className = ''
})

function viewer(props: Record<string, unknown> = {}) {
  return withProvider(env.Lightbox, { open: true, src: '/__asset/%2Fd%2Fa.png', path: '/d/a.png', fileName: 'a.png', ...props })
}

const escape = () => {
  const ev = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
  window.dispatchEvent(ev)
  return ev
}
const tool = (name: string) => document.querySelector<HTMLButtonElement>(`[data-tool="${name}"]`) as HTMLButtonElement

describe('ImageLightbox', () => {
  it('is the top layer while open, and Escape closes it', async () => {
    const v = viewer()
    expect(topLayer()?.level).toBe('lightbox')
    expect(escape().defaultPrevented).toBe(true)
    expect(v.closes()).toBe(1)
    v.state.open = false
    await nextTick()
    expect(topLayer()).toBeUndefined()
  })

  it('leaves Escape to the viewer below once a second viewer standing on it closes', async () => {
    const lower = viewer()
    const upper = viewer({ src: '/__asset/b' })
    escape()
    expect([lower.closes(), upper.closes()]).toEqual([0, 1])
    upper.state.open = false
    await nextTick()
    expect(topLayer()?.level).toBe('lightbox')
    escape()
    expect([lower.closes(), upper.closes()]).toEqual([1, 1])
    lower.state.open = false
    await nextTick()
    expect(topLayer()).toBeUndefined()
  })

  it('disables zoom in at 4 and zoom out at 0.5; zooming back to 1 lets the picture be dragged out again', async () => {
    viewer()
    const img = document.querySelector<HTMLImageElement>('[data-lightbox-image]') as HTMLImageElement
    for (let i = 0; i < 11; i++) tool('zoom-in').click()
    await nextTick()
    expect(tool('zoom-in').disabled).toBe(false)
    tool('zoom-in').click()
    await nextTick()
    expect([tool('zoom-in').disabled, img.style.transform]).toEqual([true, 'translate(0px, 0px) rotate(0deg) scale(4)'])
    expect(img.getAttribute('draggable')).toBe('false')
    for (let i = 0; i < 13; i++) tool('zoom-out').click()
    await nextTick()
    expect(tool('zoom-out').disabled).toBe(false)
    tool('zoom-out').click()
    await nextTick()
    expect([tool('zoom-out').disabled, img.style.transform]).toEqual([true, 'translate(0px, 0px) rotate(0deg) scale(0.5)'])
    tool('rotate-left').click()
    for (let i = 0; i < 2; i++) tool('zoom-in').click()
    await nextTick()
    expect(img.style.transform).toBe('translate(0px, 0px) rotate(-90deg) scale(1)')
    expect(img.getAttribute('draggable')).toBe('true')
  })

  it('the wheel zooms one step per turn', async () => {
    viewer()
    const img = document.querySelector<HTMLImageElement>('[data-lightbox-image]') as HTMLImageElement
    const ev = new WheelEvent('wheel', { deltaY: -100, cancelable: true, bubbles: true })
    img.dispatchEvent(ev)
    await nextTick()
    expect(ev.defaultPrevented).toBe(true)
    expect(img.style.transform).toContain('scale(1.25)')
  })

  it('Escape goes to the editor before the viewer behind it', async () => {
    const v = viewer()
    mounted.push(mount(env.Host, { attachTo: document.body }))
    env.bridge.handle('read_app_data_file', () => 'iVBORw0KGgo=')
    expect(await env.host.openImageEditor({ src: '/__asset/%2Fd%2Fa.png', path: '/d/a.png' })).toBe(true)
    await flushPromises()
    await vi.waitFor(() => expect(document.querySelector('[data-image-editor]')).not.toBeNull())
    expect(document.documentElement.classList.contains('is-image-editor-open')).toBe(true)
    expect(escape().defaultPrevented).toBe(true)
    await flushPromises()
    expect(env.host.imageEditorState.open).toBe(false)
    expect(document.querySelector('[data-image-editor]')).toBeNull()
    expect(v.closes()).toBe(0)
    expect(document.documentElement.classList.contains('is-image-editor-open')).toBe(false)
    escape()
    expect(v.closes()).toBe(1)
  })
})

describe('openImageEditor', () => {
  it('opens once when 编辑 is clicked twice quickly', async () => {
    env.bridge.handle('read_app_data_file', () => 'iVBORw0KGgo=')
    const first = env.host.openImageEditor({ path: '/d/outputs/a.png', src: '' })
    const second = env.host.openImageEditor({ path: '/d/outputs/a.png', src: '' })
    expect(env.host.imageEditorState).toMatchObject({ pending: true, pendingName: 'a.png' })
    expect(await second).toBe(false)
    expect(await first).toBe(true)
    expect(env.host.imageEditorState).toMatchObject({ open: true, session: 1, pending: false, pendingName: '' })
    expect(env.host.imageEditorState.source).toMatchObject({ path: '/d/outputs/a.png', mime: 'image/png', fromOriginal: true })
    expect(env.bridge.callsOf('read_app_data_file')).toHaveLength(1)
  })

  it.each([
    ['a library file through its own asset URL is the original', '/lib/cat.jpg', '/__asset/%2Flib%2Fcat.jpg', true],
    ['an unreadable path with a remote source is not', '/gone/cat.png', 'https://cdn.example/cat.png', false],
  ])('%s', async (_n, path, src, fromOriginal) => {
    env.bridge.handle('read_app_data_file', ({ path: p }) => {
      if (String(p).startsWith('/d/outputs/')) return 'AAAA'
      throw '只能读取应用数据目录内的文件'
    })
    env.bridge.handle('download_to_local', () => '/d/outputs/preview.png')
    env.bridge.handle('delete_app_data_file', () => null)
    vi.stubGlobal('fetch', async () => new Response('JPEG', { headers: { 'content-type': 'image/jpeg' } }))
    try {
      expect(await env.host.openImageEditor({ path, src })).toBe(true)
      expect(env.host.imageEditorState.source?.fromOriginal).toBe(fromOriginal)
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('without a picture, or when it cannot be read, says 读不到这张图 and stays closed', async () => {
    const toast = await import('@/components/ui/toast')
    const spy = vi.spyOn(toast, 'toastError').mockReturnValue(0)
    env.bridge.handle('read_app_data_file', () => {
      throw '文件不存在'
    })
    expect(await env.host.openImageEditor({})).toBe(false)
    expect(await env.host.openImageEditor({ path: '/gone.png' })).toBe(false)
    expect(spy.mock.calls).toEqual([['读不到这张图'], ['读不到这张图']])
    expect(env.host.imageEditorState).toMatchObject({ open: false, pending: false })
  })
})
