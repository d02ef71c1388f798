import { describe, expect, it } from 'vitest'
import { freeSpot, type Box } from './placement'

const view: Box = { x: 0, y: 0, width: 800, height: 500 }
const size = { width: 220, height: 130 }
const meets = (a: Box, b: Box) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height

describe('freeSpot', () => {
  const inspector: Box = { x: 484, y: 0, width: 280, height: 500 }
  const middle: Box = { x: 290, y: 185, width: 220, height: 130 }
  it.each([
    ['an empty view gives its middle', [], { x: 290, y: 185 }],
    ['a node in the middle moves the next one beside it', [middle], undefined],
    ['the inspector and a node in the middle push it to the free left part', [inspector, middle], undefined],
  ] as [string, Box[], { x: number; y: number } | undefined][])('%s', (_, taken, want) => {
    const spot = freeSpot(view, taken, size)
    if (want) expect(spot).toEqual(want)
    const placed = { ...spot, ...size }
    expect(placed.x >= 0 && placed.y >= 0 && placed.x + size.width <= 800 && placed.y + size.height <= 500).toBe(true)
    for (const t of taken) expect(meets({ x: placed.x - 20, y: placed.y - 20, width: size.width + 40, height: size.height + 40 }, t)).toBe(false)
  })

  it('stays inside the view when nothing is free', () => {
    const spot = freeSpot(view, [{ x: -10, y: -10, width: 900, height: 600 }], size)
    expect(spot.x >= 0 && spot.y >= 0 && spot.x + size.width <= 800 && spot.y + size.height <= 500).toBe(true)
  })
})
