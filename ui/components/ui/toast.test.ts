import { describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import LiquidGlassNotice from './LiquidGlassNotice.vue'

const custom = vi.fn<(...args: unknown[]) => number>(() => 1)
vi.mock('vue-sonner', () => ({ toast: { custom: (...a: unknown[]) => custom(...a) } }))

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
})
