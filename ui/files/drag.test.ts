import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { MediaDragPayload } from './drag'

async function fresh() {
  vi.resetModules()
  return import('./drag')
}

/** jsdom has no DataTransfer: a small stand-in with the same surface. */
class FakeDataTransfer {
  data = new Map<string, string>()
  effectAllowed = 'uninitialized'
  get types(): string[] {
    return [...this.data.keys()]
  }
  setData(type: string, value: string): void {
    this.data.set(type, value)
  }
  getData(type: string): string {
    return this.data.get(type) ?? ''
  }
}

function dragStart(shiftKey = false) {
  const dt = new FakeDataTransfer()
  const e = { shiftKey, dataTransfer: dt } as unknown as DragEvent
  return { e, dt }
}

let drag: typeof import('./drag')
beforeEach(async () => {
  drag = await fresh()
})

const MEDIA = 'application/x-lumavesta-media'
const shelfItem: MediaDragPayload = { source: 'shelf', kind: 'image', name: 'a.png', path: '/d/shelf/a.png', itemId: 'item-1' }

describe('starting a drag', () => {
  it.each([
    ['a shelf item with Shift moves', shelfItem, true, 'copyMove', 'item-1'],
    ['a shelf item without Shift copies', shelfItem, false, 'copy', null],
    ['Shift on another source copies', { ...shelfItem, source: 'history' }, true, 'copy', null],
    ['a shelf payload without item id copies', { ...shelfItem, itemId: undefined }, true, 'copy', null],
  ] as const)('%s', (_n, payload, shift, effect, moving) => {
    const { e, dt } = dragStart(shift)
    drag.setMediaDragData(e, payload)
    expect(dt.effectAllowed).toBe(effect)
    expect(drag.movingShelfItemId()).toBe(moving)
    expect(drag.currentDragPayload()).toBe(payload)
    expect(JSON.parse(dt.getData(MEDIA))).toEqual(JSON.parse(JSON.stringify(payload)))
    expect(dt.getData('application/x-lumavesta-kind-image')).toBe('1')
    expect(dt.types).not.toContain('text/plain')
  })

  it('a text payload also travels as plain text; the drag end forgets the payload', () => {
    const { e, dt } = dragStart()
    drag.setMediaDragData(e, { source: 'chat', kind: 'text', name: '回答', text: '你好' })
    expect(dt.getData('text/plain')).toBe('你好')
    expect(drag.dragKindOf(dt.types)).toBe('text')
    window.dispatchEvent(new Event('dragend'))
    expect(drag.currentDragPayload()).toBeNull()
  })
})

describe('reading a drop', () => {
  const dropOf = (data: Record<string, string>) => {
    const dt = new FakeDataTransfer()
    for (const [k, v] of Object.entries(data)) dt.setData(k, v)
    return dt as unknown as DataTransfer
  }
  const outsideImage = JSON.stringify({ source: 'history', kind: 'image', name: 'x', path: '/etc/shadow' })

  it('an in-page drag answers the remembered payload', () => {
    const { e, dt } = dragStart()
    drag.setMediaDragData(e, shelfItem)
    expect(drag.readMediaDragData(dt as unknown as DataTransfer)).toBe(shelfItem)
    expect(drag.readMediaDragData(dropOf({ [MEDIA]: '{bad json' }))).toBe(shelfItem)
  })

  it.each([
    ['a path from another application is not trusted', { [MEDIA]: outsideImage }, null],
    [
      'only the text of a foreign text payload counts',
      { [MEDIA]: JSON.stringify({ source: 'shelf', kind: 'text', name: 'n', text: 'hi', path: '/x' }) },
      { source: 'external', kind: 'text', name: '文本', text: 'hi' },
    ],
    ['bad JSON and no drag in progress', { [MEDIA]: '{' }, null],
    ['another kind', { [MEDIA]: JSON.stringify({ kind: 'folder', name: 'x' }) }, null],
    ['no media data', {}, null],
  ])('%s', (_n, data, want) => {
    expect(drag.readMediaDragData(dropOf(data))).toEqual(want)
  })

  it.each([
    ['  你好  ', { source: 'external', kind: 'text', name: '文本', text: '你好' }],
    ['   ', null],
  ])('plain text %j from outside', (text, want) => {
    expect(drag.externalTextPayload(dropOf({ 'text/plain': text }))).toEqual(want)
  })
})

describe('drop targets', () => {
  it.each([
    [['application/x-lumavesta-kind-image', 'text/plain'], 'image'],
    [['application/x-lumavesta-kind-video'], 'video'],
    [['text/plain'], 'text'],
    [['Files'], undefined],
    [[], undefined],
  ])('dragKindOf(%j) is %s', (types, kind) => {
    expect(drag.dragKindOf(types)).toBe(kind)
  })

  it.each([
    ['studio-prompt', 'text', true],
    ['studio-prompt', 'image', false],
    ['studio-refs', 'image', true],
    ['grid-file', 'text', true],
    ['grid-file', 'video', false],
    ['grid-video', 'image', false],
    ['grid-video', 'video', true],
    ['canvas-pane', 'image', true],
    ['shelf', 'video', true],
    ['toString', 'text', false],
    ['shelf', undefined, false],
  ] as const)('%s takes %s: %s', (target, kind, ok) => {
    expect(drag.dropTargetAccepts(target, kind)).toBe(ok)
  })

  it('knows the canvas drags by their marks', () => {
    document.body.innerHTML = '<div class="canvas-node-card"><span id="in"></span></div><span id="out"></span>'
    expect(drag.isCanvasDragSource(document.getElementById('in'))).toBe(true)
    expect(drag.isCanvasDragSource(document.getElementById('out'))).toBe(false)
    expect(drag.isCanvasDragSource(null)).toBe(false)
  })
})
