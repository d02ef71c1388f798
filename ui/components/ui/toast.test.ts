import { describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import LiquidGlassNotice from './LiquidGlassNotice.vue'

const custom = vi.fn<(...args: unknown[]) => number>(() => 1)
/** The toasts the library holds as still on screen. */
const active: { id: number; componentProps: { message: string; tone: string } }[] = []
vi.mock('vue-sonner', () => ({ toast: { custom: (...a: unknown[]) => custom(...a), getToasts: () => active } }))

describe('toasts', () => {
  it.each([
    ['toastSuccess', 'success', 2400],
    ['toastError', 'error', 3200],
  ] as const)('%s shows a %s notice for %d ms', async (fn, tone, duration) => {
    const toasts = await import('./toast')
    custom.mockClear()
    toasts[fn]('已保存')
    expect(custom).toHaveBeenCalledTimes(1)
    const [component, options] = custom.mock.calls[0] as [unknown, Record<string, unknown>]
    expect(component).toBe(LiquidGlassNotice)
    expect(options).toMatchObject({ duration, unstyled: true, componentProps: { message: '已保存', tone } })
  })

  it.each([
    ['success', 'text-system-green'],
    ['error', 'text-destructive'],
  ])('the %s notice is a status capsule with its coloured icon', (tone, iconClass) => {
    const w = mount(LiquidGlassNotice, { props: { message: '复制失败', tone: tone as 'success' | 'error' } })
    expect(w.get('[role="status"]').text()).toBe('复制失败')
    expect(w.get(`svg.${iconClass}`).attributes('width')).toBe('16')
    expect(w.findAll('filter')).toHaveLength(1)
  })

  it('shows an error text once while it is on screen; a success, or the same text after it went, shows again', async () => {
    const toasts = await import('./toast')
    custom.mockClear()
    active.length = 0
    active.push({ id: 7, componentProps: { message: '没有可用的局域网网卡', tone: 'error' } }, { id: 8, componentProps: { message: '已保存', tone: 'success' } })
    expect(toasts.toastError('没有可用的局域网网卡')).toBe(7)
    toasts.toastError('局域网网卡没法加入组播')
    toasts.toastSuccess('已保存')
    toasts.toastError('已保存')
    expect(custom.mock.calls.map((c) => (c[1] as { componentProps: { message: string } }).componentProps.message)).toEqual([
      '局域网网卡没法加入组播',
      '已保存',
      '已保存',
    ])
    active.length = 0
    toasts.toastError('没有可用的局域网网卡')
    expect(custom).toHaveBeenCalledTimes(4)
  })
})
