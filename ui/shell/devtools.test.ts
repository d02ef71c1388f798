import { describe, expect, it, vi } from 'vitest'
import { blockDevtoolsKeys, isDevtoolsShortcut } from './devtools'

type Mods = Partial<Record<'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey', boolean>>
const key = (k: string, mods: Mods = {}, code = /^[a-z]$/i.test(k) ? `Key${k.toUpperCase()}` : k) => ({
  key: k, code, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods,
})

describe('developer-tool shortcuts', () => {
  it.each([
    ['F12', key('F12'), true],
    ['Shift+F12', key('F12', { shiftKey: true }), true],
    ['Cmd+Option+I (Mac reports ˆ)', key('ˆ', { metaKey: true, altKey: true }, 'KeyI'), true],
    ['Ctrl+Shift+I', key('I', { ctrlKey: true, shiftKey: true }), true],
    ['Cmd+Shift+J', key('J', { metaKey: true, shiftKey: true }), true],
    ['Ctrl+Shift+C', key('C', { ctrlKey: true, shiftKey: true }), true],
    ['Ctrl+U', key('u', { ctrlKey: true }), true],
    ['Cmd+U', key('u', { metaKey: true }), true],
    ['Ctrl+Shift+U', key('U', { ctrlKey: true, shiftKey: true }), false],
    ['Cmd+Option+U', key('u', { metaKey: true, altKey: true }), false],
    ['Cmd+C copies', key('c', { metaKey: true }), false],
    ['Ctrl+C copies', key('c', { ctrlKey: true }), false],
    ['Ctrl+I', key('i', { ctrlKey: true }), false],
    ['Shift+I types', key('I', { shiftKey: true }), false],
    ['plain J', key('j'), false],
    ['Ctrl+Option+I', key('i', { ctrlKey: true, altKey: true }), false],
  ])('%s → %s', (_n, e, blocked) => {
    expect(isDevtoolsShortcut(e as KeyboardEvent)).toBe(blocked)
  })

  it('cancels a blocked key before any other listener, and lets others through', () => {
    const target = new EventTarget() as unknown as Window
    blockDevtoolsKeys(target)
    const later = vi.fn()
    target.addEventListener('keydown', later)
    const f12 = new KeyboardEvent('keydown', { key: 'F12', cancelable: true })
    target.dispatchEvent(f12)
    expect(f12.defaultPrevented).toBe(true)
    const copy = new KeyboardEvent('keydown', { key: 'c', code: 'KeyC', metaKey: true, cancelable: true })
    target.dispatchEvent(copy)
    expect(copy.defaultPrevented).toBe(false)
    expect(later).toHaveBeenCalledTimes(1)
    expect(later.mock.calls[0][0]).toBe(copy)
  })
})
