import { describe, expect, it } from 'vitest'
import { placeMenu } from './menu-place'

const WIN = { width: 800, height: 600 }
const MENU = { width: 140, height: 120 }
const button = (left: number, top: number) => ({ left, top, right: left + 32, bottom: top + 32 })

describe('placeMenu', () => {
  it.each([
    ['under the button, at its start', button(100, 100), 'start', { x: 100, y: 136 }],
    ['under the button, at its end', button(300, 100), 'end', { x: 192, y: 136 }],
    ['over the button when only that side has room', button(100, 500), 'start', { x: 100, y: 376 }],
    ['inside the window at the right edge', button(780, 100), 'start', { x: 652, y: 136 }],
    ['inside the window at the left edge', button(0, 100), 'end', { x: 8, y: 136 }],
    ['on the roomier side, kept inside, when neither side has room', { left: 100, top: 110, right: 132, bottom: 500 }, 'start', { x: 100, y: 8 }],
  ] as const)('%s', (_n, anchor, align, at) => {
    expect(placeMenu(anchor, MENU, WIN, align)).toEqual(at)
  })
})
