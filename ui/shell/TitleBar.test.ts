import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { TooltipProvider } from 'reka-ui'
import { commandsCalled, handle, resetBridge, setDoor } from '@/platform/testing/fake-bridge'
import TitleBar from './TitleBar.vue'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

let w: VueWrapper | undefined

beforeEach(() => {
  resetBridge()
  setDoor('window')
  for (const cmd of ['window_start_drag', 'window_toggle_maximize']) handle(cmd, () => null)
  handle('window_is_maximized', () => false)
})
afterEach(() => w?.unmount())

type Step = ['down', number, number, number?, number?] | ['move', number, number, number] | ['up']

/** Plays presses (x, y, detail, button), moves (x, y, buttons held) and releases over the drag region. */
async function play(steps: Step[]): Promise<string[]> {
  w = mount(defineComponent({ render: () => h(TooltipProvider, null, { default: () => h(TitleBar) }) }), { attachTo: document.body })
  await flushPromises()
  const region = w.get('[data-drag-region]').element
  for (const s of steps) {
    if (s[0] === 'down') {
      const [, x, y, detail = 1, button = 0] = s
      region.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, screenX: x, screenY: y, detail, button, buttons: button === 0 ? 1 : 2 }))
    } else if (s[0] === 'move') {
      window.dispatchEvent(new MouseEvent('mousemove', { screenX: s[1], screenY: s[2], buttons: s[3] }))
    } else {
      window.dispatchEvent(new MouseEvent('mouseup', { button: 0 }))
    }
  }
  await flushPromises()
  return commandsCalled().filter((c) => c !== 'window_is_maximized')
}

describe('the drag region', () => {
  it.each<[string, Step[], string[]]>([
    ['a click does not move the window', [['down', 100, 10], ['up']], []],
    ['a press that moves less than the slop does not', [['down', 100, 10], ['move', 102, 12, 1], ['up']], []],
    ['a press that moves past it moves the window once', [['down', 100, 10], ['move', 103, 10, 1], ['move', 106, 10, 1], ['move', 140, 30, 1]], ['window_start_drag']],
    ['a fast move that leaves the region still moves it', [['down', 100, 10], ['move', 400, 300, 1]], ['window_start_drag']],
    ['a double click maximises, and starts no move', [['down', 100, 10], ['up'], ['down', 100, 10, 2], ['move', 101, 10, 1], ['up']], ['window_toggle_maximize']],
    ['a move after the release does nothing', [['down', 100, 10], ['up'], ['move', 200, 10, 0]], []],
    ['a move whose button went up elsewhere does nothing', [['down', 100, 10], ['move', 200, 10, 0], ['move', 300, 10, 1]], []],
    ['a right press does nothing', [['down', 100, 10, 1, 2], ['move', 200, 10, 2]], []],
  ])('%s', async (_n, steps, want) => {
    expect(await play(steps)).toEqual(want)
  })
})
