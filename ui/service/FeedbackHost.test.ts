import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { TooltipProvider } from 'reka-ui'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import type * as Feedback from './feedback'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

let bridge: typeof FakeBridge
let f: typeof Feedback
let mounted: VueWrapper[] = []
let goPage: ReturnType<typeof vi.fn>

const T0 = new Date(2026, 2, 7, 9, 5).getTime()
const THREADS = [
  { id: 'a', kind: 'bug', status: 'replied', title: '导出失败', updatedAt: T0 + 60_000, unread: true },
  { id: 'b', kind: 'feature', status: 'closed', title: ' ', updatedAt: T0, unread: false },
]
const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])

async function setup(opts: { remote?: boolean; ready?: boolean; email?: string } = {}) {
  bridge = await freshBridge()
  f = await import('./feedback')
  bridge.memoryStore()
  bridge.handle('catalog_has_remote', () => opts.remote ?? true)
  bridge.handle('feedback_ready', () => ({ ok: opts.ready ?? true }))
  bridge.handle('account_get', () => ({ nickname: '', email: opts.email ?? 'a@qq.com', mode: 'remote' }))
  bridge.handle('feedback_inbox', () => ({ unreadCount: 1, items: THREADS }))
  bridge.handle('feedback_thread', ({ id }) => ({
    ...THREADS.find((x) => x.id === id),
    messages: [
      { id: 'm2', author: 'admin', body: '已修复', createdAt: T0 + 60_000, images: [{ id: 'i', url: 'https://cdn.example.com/a.png' }] },
      { id: 'm1', author: 'user', body: '导出时报错\n第二行', createdAt: T0 },
    ],
  }))
  goPage = vi.fn()
  const FeedbackHost = (await import('./FeedbackHost.vue')).default
  const FeedbackEntry = (await import('./FeedbackEntry.vue')).default
  const { GO_PAGE } = await import('@/platform/pages')
  const frame = mount(
    defineComponent({
      render: () => h(TooltipProvider, null, { default: () => [h(FeedbackHost), h(FeedbackEntry)] }),
    }),
    { attachTo: document.body, global: { provide: { [GO_PAGE as symbol]: goPage } } },
  )
  mounted = [frame]
  return frame
}

const q = (sel: string) => document.querySelector<HTMLElement>(sel)
const view = () => q('[data-feedback-host]')?.dataset.view
const escape = () => {
  const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
  document.body.dispatchEvent(e)
  return e
}
async function open(which?: Feedback.FeedbackView) {
  // The frame's polling has read the mode and the session before anyone opens the sheet.
  await f.loadFeedbackState()
  f.openFeedback(which)
  await flushPromises()
}
function type(sel: string, value: string) {
  const el = q(sel) as HTMLInputElement | HTMLTextAreaElement
  el.value = value
  el.dispatchEvent(new Event('input'))
}
async function paste(files: File[]) {
  const items = files.map((file) => ({ kind: 'file', type: file.type, getAsFile: () => file }))
  const e = new Event('paste', { bubbles: true, cancelable: true })
  Object.defineProperty(e, 'clipboardData', { value: { items } })
  q('[data-feedback-body-input]')!.dispatchEvent(e)
  await flushPromises()
  return e
}

afterEach(() => {
  f?.stopFeedbackPolling()
  for (const w of mounted) w.unmount()
  document.body.replaceChildren()
  document.documentElement.className = ''
})

describe('the feedback sheet', () => {
  it('lists the threads; the entry shows the dot until the thread is opened', async () => {
    const frame = await setup()
    await open()
    await vi.waitFor(() => expect(document.querySelectorAll('[data-thread-id]')).toHaveLength(2))
    const rows = [...document.querySelectorAll<HTMLElement>('[data-thread-id]')]
    expect(rows.map((r) => [r.querySelector('.row-title')?.textContent, r.querySelector('.row-meta')?.textContent, r.dataset.unread])).toEqual([
      ['导出失败', '问题 · 已回复 · 3月7日 09:06', 'true'],
      ['未命名反馈', '需求 · 已关闭 · 3月7日 09:05', undefined],
    ])
    expect(frame.get('[data-feedback-entry]').attributes('aria-label')).toBe('反馈，有未读')
    expect(frame.find('[data-feedback-dot]').exists()).toBe(true)

    rows[0].click()
    await vi.waitFor(() => expect(view()).toBe('thread'))
    expect(q('[data-feedback-title]')?.textContent).toBe('导出失败')
    const messages = [...document.querySelectorAll<HTMLElement>('[data-message-id]')]
    expect(messages.map((m) => [m.dataset.author, m.querySelector('.who')?.textContent, m.querySelector('.message-body')?.textContent])).toEqual([
      ['user', '我', '导出时报错\n第二行'],
      ['admin', 'Lumavesta', '已修复'],
    ])
    expect(q('[data-message-image] img')?.getAttribute('src')).toBe('https://cdn.example.com/a.png')
    expect(frame.find('[data-feedback-dot]').exists()).toBe(false)
    expect(frame.get('[data-feedback-entry]').attributes('aria-label')).toBe('反馈')
  })

  it('a closed thread has no answer box and no error line', async () => {
    await setup()
    await open()
    await vi.waitFor(() => expect(q('[data-thread-id="b"]')).not.toBeNull())
    q('[data-thread-id="b"]')!.click()
    await vi.waitFor(() => expect(view()).toBe('thread'))
    expect(q('[data-feedback-closed]')?.textContent).toBe('已经关闭，如需继续请新开一条')
    expect(q('[data-feedback-answer]')).toBeNull()
    expect(q('[data-feedback-error]')).toBeNull()
  })

  it('a thread that cannot be opened from the list shows a toast and stays on the list', async () => {
    await setup()
    const { toasts } = (await import('@/components/ui/toast')) as unknown as typeof import('@/components/ui/testing/toast-recorder')
    bridge.handle('feedback_thread', () => ({ ...THREADS[0] }))
    await open()
    await vi.waitFor(() => expect(q('[data-thread-id="a"]')).not.toBeNull())
    q('[data-thread-id="a"]')!.click()
    await vi.waitFor(() => expect(toasts.error.at(-1)).toBe('暂时发不出去，稍后再试'))
    expect(view()).toBe('list')
  })

  it('a creation without id keeps the form and shows the common text', async () => {
    await setup()
    bridge.handle('feedback_create', () => ({}))
    await open('compose')
    expect(view()).toBe('compose')
    type('[data-feedback-title-input]', ' 标题 ')
    type('[data-feedback-body-input]', ' 正文 ')
    await paste([new File([PNG], 'shot.png', { type: 'image/png' })])
    await vi.waitFor(() => expect(document.querySelectorAll('[data-pending-image]')).toHaveLength(1))
    q('[data-feedback-send]')!.click()
    await vi.waitFor(() => expect(q('[data-feedback-error]')?.textContent).toBe('暂时发不出去，稍后再试'))
    expect(bridge.callsOf('feedback_create')).toEqual([
      { kind: 'feature', title: '标题', body: '正文', files: [{ name: 'shot.png', mime: 'image/png', bytesBase64: 'iVBORw0KGgo=' }] },
    ])
    expect(view()).toBe('compose')
    expect((q('[data-feedback-title-input]') as HTMLInputElement).value).toBe(' 标题 ')
    expect((q('[data-feedback-body-input]') as HTMLTextAreaElement).value).toBe(' 正文 ')
    expect(document.querySelectorAll('[data-pending-image]')).toHaveLength(1)
  })

  it('a paste without image files reaches the text field; a paste with a GIF shows the type text', async () => {
    await setup()
    await open('compose')
    const plain = await paste([])
    expect(plain.defaultPrevented).toBe(false)
    const gif = await paste([new File([new Uint8Array([0x47, 0x49, 0x46, 0x38])], 'a.gif', { type: 'image/gif' })])
    expect(gif.defaultPrevented).toBe(true)
    await vi.waitFor(() => expect(q('[data-feedback-error]')?.textContent).toBe('只支持 JPG、PNG 或 WebP'))
    expect(document.querySelectorAll('[data-pending-image]')).toHaveLength(0)
  })

  it('a drop without image files takes the app\'s own image by its path; a shelf card counts as taken once read', async () => {
    await setup()
    const drag = await import('@/files/drag')
    const taken = vi.fn()
    window.addEventListener(drag.SHELF_COPY_EVENT, taken)
    bridge.handle('read_app_data_file', ({ path }) => {
      if (path === '/data/shelf/gone.png') throw '文件不存在'
      expect(taken).not.toHaveBeenCalled()
      return 'iVBORw0KGgo='
    })
    await open('compose')
    const data = new Map<string, string>()
    const dataTransfer = { files: [] as File[], setData: (k: string, v: string) => data.set(k, v), getData: (k: string) => data.get(k) ?? '' }
    const drop = async (path: string, files: File[] = []) => {
      const start = new Event('dragstart') as DragEvent
      Object.defineProperty(start, 'dataTransfer', { value: dataTransfer })
      drag.setMediaDragData(start, { source: 'shelf', kind: 'image', name: '', path, itemId: 'card-1' })
      dataTransfer.files = files
      const e = new Event('drop', { bubbles: true, cancelable: true })
      Object.defineProperty(e, 'dataTransfer', { value: dataTransfer })
      q('[data-feedback-body]')!.dispatchEvent(e)
      await flushPromises()
      return e
    }
    // A text file beside the payload is no image: the payload is taken.
    expect((await drop('/data/shelf/a.png', [new File(['x'], 'a.txt', { type: 'text/plain' })])).defaultPrevented).toBe(true)
    await vi.waitFor(() => expect(document.querySelectorAll('[data-pending-image]')).toHaveLength(1))
    expect(q('[data-pending-image]')?.dataset.pendingImage).toBe('a.png')
    expect(bridge.callsOf('read_app_data_file')).toEqual([{ path: '/data/shelf/a.png' }])
    expect(taken).toHaveBeenCalledTimes(1)

    await drop('/data/shelf/gone.png')
    await vi.waitFor(() => expect(q('[data-feedback-error]')?.textContent).toBe('文件不存在'))
    expect(document.querySelectorAll('[data-pending-image]')).toHaveLength(1)
    expect(taken).toHaveBeenCalledTimes(1)
    window.removeEventListener(drag.SHELF_COPY_EVENT, taken)
  })

  it('Escape goes back to the list, then closes; never while the viewer holds it', async () => {
    await setup()
    await open('compose')
    expect(view()).toBe('compose')
    const { registerLayer } = await import('@/components/ui/layers')
    const viewerGone = registerLayer({ level: 'lightbox' }, () => true)
    expect(escape().defaultPrevented).toBe(false)
    expect(view()).toBe('compose')
    viewerGone()
    expect(escape().defaultPrevented).toBe(true)
    await flushPromises()
    expect(view()).toBe('list')
    escape()
    await flushPromises()
    expect(f.feedbackSheet.open).toBe(false)
  })

  it('"完成" closes the sheet from any of its views', async () => {
    await setup()
    for (const which of ['list', 'compose'] as const) {
      await open(which)
      expect(view()).toBe(which)
      q('[data-feedback-host] [data-sheet-done]')?.click()
      await flushPromises()
      expect(f.feedbackSheet.open).toBe(false)
    }
  })

  it.each([
    ['local mode', { remote: false }, '本地模式不能发反馈', undefined],
    ['an ended session', { ready: false }, '请重新验证邮箱', '去账号重新验证'],
    ['no e-mail', { ready: false, email: '' }, '请先到「账号」验证邮箱', '去账号验证邮箱'],
  ])('%s shows the gate in place of the list and no "写一条"', async (_n, opts, title, button) => {
    await setup(opts)
    await open('compose')
    await vi.waitFor(() => expect(q('[data-feedback-gate] h2')?.textContent).toBe(title))
    expect(view()).toBe('list')
    expect(q('[data-feedback-compose]')).toBeNull()
    expect(q('[data-feedback-gate-button]')?.textContent?.trim()).toBe(button)
    if (!button) return
    q('[data-feedback-gate-button]')!.click()
    await flushPromises()
    expect(f.feedbackSheet.open).toBe(false)
    expect(goPage).toHaveBeenCalledWith('account')
  })
})
