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
    // Shift lets any drag be offered as a move (the window's web view asks for one), yet
    // only a shelf item with its id is ever moved.
    ['Shift on another source moves nothing', { ...shelfItem, source: 'history' }, true, 'copyMove', null],
    ['a shelf payload without item id moves nothing', { ...shelfItem, itemId: undefined }, true, 'copyMove', null],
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

  it('a text payload also travels as plain text', () => {
    const { e, dt } = dragStart()
    drag.setMediaDragData(e, { source: 'chat', kind: 'text', name: '回答', text: '你好' })
    expect(dt.getData('text/plain')).toBe('你好')
    expect(drag.dragKindOf(dt.types)).toBe('text')
  })
})

describe('a Shift drag out of the shelf', () => {
  type Step = 'report' | 'end-taken' | 'end-refused' | 'moved-in-shelf' | 'next-drag' | 'report-other'
  const run = (step: Step) => {
    switch (step) {
      case 'report':
        return drag.reportShelfCopy(shelfItem)
      case 'report-other':
        return drag.reportShelfCopy({ ...shelfItem, itemId: 'item-2' })
      case 'end-taken':
        return drag.endShelfDrag('item-1', true)
      case 'end-refused':
        return drag.endShelfDrag('item-1', false)
      case 'moved-in-shelf':
        return drag.clearMovingShelfItem()
      case 'next-drag':
        return drag.setMediaDragData(dragStart().e, { source: 'history', kind: 'image', name: 'h', path: '/d/h.png' })
    }
  }

  it.each([
    ['taken, then the copy reported', true, ['end-taken', 'report'], [[], ['item-1']]],
    ['copy reported before the drag ended', true, ['report', 'end-taken'], [[], ['item-1']]],
    ['taken, never reported', true, ['end-taken'], [[]]],
    ['reported after the next drag began', true, ['end-taken', 'next-drag', 'report'], [[], [], []]],
    ['refused by every target', true, ['report', 'end-refused', 'report'], [[], [], []]],
    ['a plain drag, taken and reported', false, ['end-taken', 'report'], [[], []]],
    ['moved within the shelf', true, ['moved-in-shelf', 'end-taken', 'report'], [[], [], []]],
    ['another item reported', true, ['end-taken', 'report-other'], [[], []]],
  ] as const)('%s', (_n, shift, steps, removedAfter) => {
    const removed: string[] = []
    drag.onShelfMoveDone((id) => removed.push(id))
    drag.setMediaDragData(dragStart(shift).e, shelfItem)
    steps.forEach((step, i) => {
      run(step)
      expect(removed, `after ${step}`).toEqual(removedAfter[i])
    })
  })

  it('a report carries only shelf payloads with an item id', () => {
    const heard: unknown[] = []
    window.addEventListener(drag.SHELF_COPY_EVENT, (e) => heard.push((e as CustomEvent).detail))
    drag.reportShelfCopy({ ...shelfItem, source: 'history' })
    drag.reportShelfCopy({ ...shelfItem, itemId: undefined })
    drag.reportShelfCopy(null)
    drag.reportShelfCopy(shelfItem)
    expect(heard).toEqual(['item-1'])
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

  it.each([
    ['copy', 'copy'],
    ['copyMove', 'copy'],
    ['all', 'copy'],
    ['uninitialized', 'copy'],
    // the window's web view offers only a move for a Shift-held drag
    ['move', 'move'],
    ['linkMove', 'move'],
  ])('a drag that allows %s is accepted as %s', (allowed, effect) => {
    const dt = { effectAllowed: allowed, dropEffect: 'none' }
    drag.acceptDrag({ dataTransfer: dt } as unknown as DragEvent)
    expect(dt.dropEffect).toBe(effect)
  })

  it('knows the canvas drags by their marks', () => {
    document.body.innerHTML = '<div class="canvas-node-card"><span id="in"></span></div><span id="out"></span>'
    expect(drag.isCanvasDragSource(document.getElementById('in'))).toBe(true)
    expect(drag.isCanvasDragSource(document.getElementById('out'))).toBe(false)
    expect(drag.isCanvasDragSource(null)).toBe(false)
  })
})
