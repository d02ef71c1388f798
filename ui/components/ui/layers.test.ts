import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { KeepAlive, defineComponent, h, nextTick, ref } from 'vue'
import { layerOpenFrom, registerLayer, topLayer, useLayer, useWindowKeys, type LayerLevel } from './layers'

let undo: (() => void)[] = []
afterEach(() => {
  for (const u of undo) u()
  undo = []
  document.body.innerHTML = ''
})

/** A layer with its own element in the body; records what reached it. */
function layer(level: LayerLevel, opts: { escape?: boolean; outside?: boolean } = {}) {
  const el = document.body.appendChild(document.createElement('div'))
  const field = el.appendChild(document.createElement('input'))
  const heard: string[] = []
  undo.push(
    registerLayer(
      {
        level,
        el: () => el,
        onEscape: opts.escape === false ? undefined : () => heard.push('escape'),
        onOutside: opts.outside ? () => heard.push('outside') : undefined,
      },
      () => true,
    ),
  )
  return { el, field, heard }
}

function escape(target: EventTarget = window, init: KeyboardEventInit = {}): KeyboardEvent {
  const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true, ...init })
  target.dispatchEvent(e)
  return e
}

/** A field of the page below every layer, with a listener of its own. */
function pageField(own: (e: KeyboardEvent) => void = () => {}) {
  const field = document.body.appendChild(document.createElement('input'))
  const heard = vi.fn(own)
  field.addEventListener('keydown', heard)
  return { field, heard }
}

describe('the layer stack', () => {
  it.each([
    ['the higher level, though opened first', ['lightbox', 'sheet'], 0],
    ['the one opened last of one level', ['sheet', 'sheet'], 1],
    ['the gate over the editor and the prompt', ['gate', 'prompt', 'editor'], 0],
    ['a menu under a sheet opened before it', ['sheet', 'menu'], 0],
  ] as const)('gives Escape to %s, and to nothing else', (_n, levels, winner) => {
    const layers = levels.map((l) => layer(l))
    const e = escape()
    expect(e.defaultPrevented).toBe(true)
    expect(layers.map((l) => l.heard.length)).toEqual(levels.map((_l, i) => (i === winner ? 1 : 0)))
  })

  it('hands Escape down once the top layer closes', () => {
    const lower = layer('sheet')
    const upper = layer('sheet')
    escape()
    undo.pop()?.()
    escape()
    expect([lower.heard, upper.heard]).toEqual([['escape'], ['escape']])
    undo.pop()?.()
    expect(escape().defaultPrevented).toBe(false)
  })

  it('leaves the key alone with no layer open, and while a key is being composed', () => {
    const page = pageField()
    expect(escape(page.field).defaultPrevented).toBe(false)
    expect(page.heard).toHaveBeenCalledTimes(1)
    const top = layer('sheet')
    expect(escape(window, { isComposing: true }).defaultPrevented).toBe(false)
    expect(top.heard).toEqual([])
  })

  it('takes a key from the page below before the page sees it', () => {
    const page = pageField((e) => e.preventDefault())
    const top = layer('lightbox')
    escape(page.field)
    expect(page.heard).not.toHaveBeenCalled()
    expect(top.heard).toEqual(['escape'])
  })

  it('lets a field of the top layer take Escape first, else handles it on the way back', () => {
    const top = layer('sheet')
    escape(top.field)
    expect(top.heard).toEqual(['escape'])
    top.field.addEventListener('keydown', (e) => e.preventDefault())
    escape(top.field)
    expect(top.heard).toEqual(['escape'])
  })

  it('holds Escape for a layer that does not close on it: not handled, and nothing below hears it', () => {
    const page = pageField()
    const below = layer('sheet')
    layer('editor', { escape: false })
    const e = escape(page.field)
    expect(e.defaultPrevented).toBe(false)
    expect(page.heard).not.toHaveBeenCalled()
    expect(below.heard).toEqual([])
  })

  it('tells the top layer of a press outside it, not of one inside', () => {
    const below = layer('sheet', { outside: true })
    const top = layer('lightbox', { outside: true })
    const press = (t: Element) => t.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))
    press(top.field)
    expect(top.heard).toEqual([])
    press(below.field)
    expect([below.heard, top.heard]).toEqual([[], ['outside']])
    undo.pop()?.()
    press(document.body)
    expect(below.heard).toEqual(['outside'])
  })

  it('answers whether a layer of a level or above is open; a broken one counts as closed', () => {
    undo.push(registerLayer({ level: 'lightbox' }, () => { throw new Error('gone') }))
    layer('sheet')
    expect([layerOpenFrom('sheet'), layerOpenFrom('lightbox')]).toEqual([true, false])
    expect(topLayer()?.level).toBe('sheet')
  })
})

describe('useLayer', () => {
  it('follows open, leaves with its component, and steps aside while kept alive out of view, even if opened then', async () => {
    const open = ref(false)
    const escapes = vi.fn()
    const Owner = defineComponent({
      name: 'LayerOwner',
      setup() {
        useLayer(() => open.value, { level: 'sheet', onEscape: escapes })
        return () => h('p')
      },
    })
    const shown = ref(true)
    const w = mount(defineComponent({ render: () => h(KeepAlive, null, [shown.value ? h(Owner) : h('span')]) }))
    expect(topLayer()).toBeUndefined()
    open.value = true
    expect(topLayer()?.level).toBe('sheet')
    shown.value = false
    await nextTick()
    expect(topLayer()).toBeUndefined()
    // opened again while out of view: still no layer until the page shows
    open.value = false
    open.value = true
    expect(topLayer()).toBeUndefined()
    expect(escape().defaultPrevented).toBe(false)
    shown.value = true
    await nextTick()
    escape()
    expect(escapes).toHaveBeenCalledTimes(1)
    w.unmount()
    expect(topLayer()).toBeUndefined()
  })
})

describe('useWindowKeys', () => {
  it('hears window keys while its component shows, not while kept alive out of view nor once gone', async () => {
    const heard = vi.fn()
    const Keys = defineComponent({
      name: 'PageKeys',
      setup() {
        useWindowKeys(heard)
        return () => h('p')
      },
    })
    const shown = ref(true)
    const w = mount(defineComponent({ render: () => h(KeepAlive, null, [shown.value ? h(Keys) : h('span')]) }))
    const key = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'z' }))
    key()
    shown.value = false
    await nextTick()
    key()
    shown.value = true
    await nextTick()
    key()
    w.unmount()
    key()
    expect(heard).toHaveBeenCalledTimes(2)
    mount(Keys).unmount()
    key()
    expect(heard).toHaveBeenCalledTimes(2)
  })
})
