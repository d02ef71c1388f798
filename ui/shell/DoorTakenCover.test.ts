import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import type { CloseGuard } from '@/platform/close-flow'
import { freshBridge } from '@/platform/testing/fresh-bridge'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

async function fresh(own: 'window' | 'serve' = 'serve') {
  const bridge = await freshBridge()
  bridge.setDoor(own)
  const flow = await import('@/platform/close-flow')
  const door = await import('@/platform/door')
  door.installDoorHandover()
  const Cover = (await import('./DoorTakenCover.vue')).default
  const cover = mount(Cover, { props: { at: { page: 'chat' } }, attachTo: document.body })
  return { bridge, flow, door, cover }
}

describe('handing the door over', () => {
  it('writes every store and keeps the guards\' work before it lets go; the sheet says so only when done', async () => {
    const { bridge, flow, cover } = await fresh()
    const log: string[] = []
    let finish: () => void = () => {}
    const written = new Promise<void>((res) => (finish = res)).then(() => void log.push('flushed'))
    flow.registerFlushable({ dirty: () => true, flush: () => written })
    flow.registerCloseGuard({ unsaved: () => true, confirmDiscard: async () => false, keep: async () => log.push('kept') > 0 })
    bridge.takeDoor('tab')
    await flushPromises()
    expect(bridge.doorReleased).toBe(false)
    const sheet = () => cover.get('[data-door-taken]')
    expect(sheet().attributes('data-work')).toBe('writing')
    expect(sheet().text()).toContain('这个标签页正在保存')
    expect(cover.get('[data-door-reload]').attributes('disabled')).toBeDefined()
    finish()
    await flushPromises()
    expect([...log, ...bridge.callsOf('release_door').map(() => 'released')]).toEqual(['kept', 'flushed', 'released'])
    expect(sheet().attributes('data-work')).toBe('kept')
    expect(sheet().text()).toContain('这个标签页已保存好并停止写入，以免两边互相覆盖。图片编辑器里还没保存的改动已留作草稿，接着用的页面会把它再打开。要在这里继续，重新载入本页。')
    cover.unmount()
  })

  it.each([
    ['a guard that cannot keep its work', {}],
    ['a guard whose keeping fails', { keep: () => Promise.reject(new Error('写不进去')) }],
  ] as [string, Partial<CloseGuard>][])('%s: the sheet says the edit was not kept, and still lets go', async (_n, guard) => {
    const { bridge, flow, cover } = await fresh()
    flow.registerCloseGuard({ unsaved: () => true, confirmDiscard: async () => false, ...guard })
    bridge.takeDoor()
    await flushPromises()
    expect(bridge.doorReleased).toBe(true)
    expect(cover.get('[data-door-taken]').attributes('data-work')).toBe('lost')
    expect(cover.text()).toContain('图片编辑器里的改动没能留下，重新载入会丢掉它')
    expect(cover.text()).not.toContain('已保存好并停止写入')
    cover.unmount()
  })

  it.each([
    ['a tab, taken by a tab', 'serve', 'tab', '已在另一个标签页打开', '这个标签页已保存好', '在此标签页继续'],
    ['a tab, taken by the window', 'serve', 'window', '已在另一个窗口打开', '这个标签页已保存好', '在此标签页继续'],
    ['the window, taken by a tab', 'window', 'tab', '已在另一个标签页打开', '这个窗口已保存好', '在此窗口继续'],
  ] as const)('the sheet names the doors: %s', async (_n, own, by, title, hint, button) => {
    const { bridge, cover } = await fresh(own)
    bridge.takeDoor(by)
    await flushPromises()
    expect(cover.get('[data-door-taken]').attributes('aria-label')).toBe(title)
    expect(cover.text()).toContain(title)
    expect(cover.text()).toContain(hint)
    expect(cover.get('[data-door-reload]').text()).toBe(button)
    cover.unmount()
  })

  it('在此标签页继续 keeps the page it shows for the reload, once', async () => {
    const { bridge, cover } = await fresh()
    bridge.takeDoor()
    await flushPromises()
    const reload = vi.fn()
    vi.stubGlobal('location', { ...window.location, reload })
    try {
      await cover.get('[data-door-reload]').trigger('click')
    } finally {
      vi.unstubAllGlobals()
    }
    expect(reload).toHaveBeenCalledOnce()
    const { takeRememberedPage } = await import('@/platform/resume')
    expect(takeRememberedPage()).toEqual({ page: 'chat' })
    expect(takeRememberedPage()).toBeUndefined()
    cover.unmount()
  })
})
