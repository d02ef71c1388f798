import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import UiConfirm from './UiConfirm.vue'

let wrappers: VueWrapper[] = []
function ask(props: Record<string, unknown> = {}) {
  const w = mount(UiConfirm, {
    props: { open: true, title: '删除模板', action: '删除', ...props },
    attrs: { 'data-confirm': 'x' },
    slots: { default: '<p>确定删除「雪山」？</p>' },
  })
  wrappers.push(w)
  return w
}
const $ = (sel: string) => document.body.querySelector<HTMLElement>(sel)

afterEach(() => {
  for (const w of wrappers) w.unmount()
  wrappers = []
})

describe('UiConfirm', () => {
  it.each([
    ['取消', () => $('[data-confirm-cancel]')?.click()],
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))],
    ['the backdrop', () => $('[data-sheet-backdrop]')?.click()],
  ])('asks with the text under the title; %s cancels without confirming', (_n, act) => {
    const w = ask()
    expect($('[role="dialog"]')?.getAttribute('aria-label')).toBe('删除模板')
    expect($('[data-confirm="x"] p')?.textContent).toBe('确定删除「雪山」？')
    act()
    expect([w.emitted('cancel')?.length, w.emitted('confirm')]).toEqual([1, undefined])
  })

  it('confirms with the action, which is off while busy; a failure shows as an alert', async () => {
    const w = ask()
    const ok = () => $('[data-confirm-ok]') as HTMLButtonElement
    expect(ok().textContent?.trim()).toBe('删除')
    expect($('[data-confirm-error]')).toBeNull()
    ok().click()
    expect(w.emitted('confirm')).toHaveLength(1)
    await w.setProps({ busy: true, error: '没有权限' })
    expect(ok().disabled).toBe(true)
    expect($('[role="alert"]')?.textContent).toBe('没有权限')
  })
})
