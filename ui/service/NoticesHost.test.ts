import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import type * as FakeBridge from '@/platform/testing/fake-bridge'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

let bridge: typeof FakeBridge
let files: Map<string, unknown>
let mounted: VueWrapper[] = []

const T0 = new Date(2025, 5, 1, 8, 5).getTime()
const NOTICES = [
  { id: 'n1', kind: 'notice', title: '维护通知', body: '今晚 **22:00** 维护，详见 [公告](https://example.com/m)', createdAt: T0 },
  { id: 'u1', kind: 'update', title: '  ', body: '', createdAt: T0 + 60_000 },
]

async function setup(opts: { remote?: boolean } = {}) {
  bridge = await freshBridge()
  files = bridge.memoryStore({ 'notices-state.json': { version: 1, readIds: [], promptedUpdateIds: [], items: NOTICES } })
  bridge.handle('catalog_has_remote', () => opts.remote ?? true)
  bridge.handle('fetch_notices', () => ({ items: NOTICES }))
  bridge.handle('update_download', () => {
    throw '当前系统暂不支持自动更新'
  })
  bridge.handle('open_external_url', () => null)
  const NoticesHost = (await import('./NoticesHost.vue')).default
  const NoticeBell = (await import('./NoticeBell.vue')).default
  const host = mountInFrame(NoticesHost, { open: false, onClose: vi.fn() })
  const bell = mountInFrame(NoticeBell, { compact: false })
  mounted = [host.frame, bell.frame]
  return { host, bell: bell.frame }
}

async function openPanel(host: Awaited<ReturnType<typeof setup>>['host']) {
  host.props.open = true
  await flushPromises()
  await vi.waitFor(() => expect(document.querySelector('[data-notice-id]')).not.toBeNull())
}

const rows = () => [...document.querySelectorAll<HTMLElement>('[data-notice-id]')]
const q = (sel: string) => document.querySelector<HTMLElement>(sel)
const escape = () => {
  const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
  document.body.dispatchEvent(e)
  return e
}

afterEach(() => {
  for (const w of mounted) w.unmount()
  document.body.replaceChildren()
  document.documentElement.className = ''
})

describe('the notices panel', () => {
  it('lists newest first with dots, titles, meta lines and previews; opening refreshes', async () => {
    const { host, bell } = await setup()
    await openPanel(host)
    expect(bridge.callsOf('fetch_notices')).toHaveLength(1)
    expect(q('[role="dialog"]')?.getAttribute('aria-label')).toBe('通知')
    expect(rows().map((r) => [r.dataset.noticeId, r.querySelector('.row-title')?.textContent, r.querySelector('.row-meta')?.textContent])).toEqual([
      ['u1', '通知', '6月1日 08:06 · 更新'],
      ['n1', '维护通知', '6月1日 08:05 · 通知'],
    ])
    expect(rows()[1].querySelector('.row-preview')?.textContent).toBe('今晚 22:00 维护，详见 公告')
    expect(rows()[0].querySelector('.row-preview')).toBeNull()
    expect(rows().every((r) => r.dataset.unread !== undefined)).toBe(true)
    expect(bell.get('[data-notice-bell]').attributes('aria-label')).toBe('通知，有未读')
    expect(bell.find('[data-unread-dot]').exists()).toBe(true)
  })

  it('"返回" keeps a notice unread; "知道了" marks it read and writes the file', async () => {
    const { host, bell } = await setup()
    await openPanel(host)
    rows()[1].click()
    await flushPromises()
    expect(q('[data-notice-detail]')).not.toBeNull()
    expect(q('.lv-sheet-title')?.textContent).toBe('维护通知')
    expect(q('.is-notice-detail .lv-sheet-done')).toBeNull()
    await vi.waitFor(() => expect(q('[data-notice-markdown] strong')?.textContent).toBe('22:00'))
    q('[data-notice-back]')?.click()
    await flushPromises()
    expect(q('[data-notice-detail]')).toBeNull()
    expect(rows()[1].dataset.unread).toBeDefined()

    rows()[1].click()
    await flushPromises()
    q('[data-notice-read]')?.click()
    await flushPromises()
    expect(q('[data-notice-detail]')).toBeNull()
    expect(rows()[1].dataset.unread).toBeUndefined()
    expect((files.get('notices-state.json') as { readIds: string[] }).readIds).toEqual(['n1'])

    rows()[0].click()
    await flushPromises()
    q('[data-notice-read]')?.click()
    await flushPromises()
    expect(bell.get('[data-notice-bell]').attributes('aria-label')).toBe('通知')
    expect(bell.find('[data-unread-dot]').exists()).toBe(false)
  })

  it('a link in a notice opens in the system browser', async () => {
    const { host } = await setup()
    await openPanel(host)
    rows()[1].click()
    await vi.waitFor(() => expect(q('[data-notice-markdown] a')).not.toBeNull())
    const click = new MouseEvent('click', { bubbles: true, cancelable: true })
    q('[data-notice-markdown] a')?.dispatchEvent(click)
    expect(click.defaultPrevented).toBe(true)
    await vi.waitFor(() => expect(bridge.callsOf('open_external_url')).toEqual([{ url: 'https://example.com/m' }]))
  })

  it('a failed write after "知道了" keeps the detail open and the mark in memory', async () => {
    const { host } = await setup()
    await openPanel(host)
    bridge.handle('write_data_json', () => {
      throw '写入失败: 磁盘已满'
    })
    rows()[1].click()
    await flushPromises()
    q('[data-notice-read]')?.click()
    await flushPromises()
    expect(q('[data-notice-detail]')).not.toBeNull()
    expect(rows()[1].dataset.unread).toBeUndefined()
    const { toasts } = (await import('@/components/ui/toast')) as unknown as typeof import('@/components/ui/testing/toast-recorder')
    expect(toasts.error.at(-1)).toBe('写入失败: 磁盘已满')
  })

  it('Escape closes the detail, then asks to close the panel; not under the image editor, not while closed', async () => {
    const { host } = await setup()
    expect(escape().defaultPrevented).toBe(false)
    await openPanel(host)
    rows()[0].click()
    await flushPromises()

    const { registerLayer } = await import('@/components/ui/layers')
    const unguard = registerLayer({ level: 'editor' }, () => true)
    expect(escape().defaultPrevented).toBe(false)
    unguard()

    expect(escape().defaultPrevented).toBe(true)
    await flushPromises()
    expect(q('[data-notice-detail]')).toBeNull()
    expect(host.props.onClose).not.toHaveBeenCalled()
    expect(escape().defaultPrevented).toBe(true)
    expect(host.props.onClose).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['the backdrop', '[data-notices-backdrop]'],
    ['its "完成"', '[data-notices-host] [data-sheet-done]'],
  ])('%s asks to close; closing drops the selection', async (_n, control) => {
    const { host } = await setup()
    await openPanel(host)
    q(control)?.click()
    expect(host.props.onClose).toHaveBeenCalledTimes(1)
    rows()[0].click()
    await flushPromises()
    host.props.open = false
    await flushPromises()
    expect(q('[data-notice-detail]')).toBeNull()
  })

  it('local mode: "还没有通知", no dot, no file', async () => {
    const { host, bell } = await setup({ remote: false })
    host.props.open = true
    await flushPromises()
    await vi.waitFor(() => expect(q('[data-empty-state] h2')?.textContent).toBe('还没有通知'))
    expect(bell.find('[data-unread-dot]').exists()).toBe(false)
    expect(bridge.commandsCalled()).toEqual(['catalog_has_remote'])
  })
})
