import { describe, expect, it } from 'vitest'
import { freeSpot, makeRoom, type Box, type Card } from './placement'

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

describe('makeRoom', () => {
  const card = (id: string, x: number, y: number, height = 130): Card => ({ id, x, y, width: 220, height })
  // A preview at the top left that a run made 252 px taller.
  const grown = card('p', 0, 0, 382)
  it.each<[string, Card[], Record<string, number>, Record<string, number>]>([
    ['nothing grew: nothing moves', [card('p', 0, 0), card('b', 0, 150)], {}, {}],
    ['the card under it moves to 20 px below it; one beside it stays', [grown, card('b', 0, 150), card('side', 240, 150)], { p: 130 }, { b: 402 }],
    ['and the card under that one, down the canvas', [grown, card('b', 0, 150), card('c', 100, 300)], { p: 130 }, { b: 402, c: 552 }],
    ['a card far enough below stays', [grown, card('b', 0, 500)], { p: 130 }, {}],
    ['a card it covered already stays', [grown, card('b', 50, 60)], { p: 130 }, {}],
    ['a card above it stays', [card('a', 0, -200), { ...grown, y: 0 }], { p: 130 }, {}],
  ])('%s', (_n, cards, before, want) => {
    expect(Object.fromEntries(makeRoom(cards, new Map(Object.entries(before))))).toEqual(want)
  })

  it('leaves no card over another after a run of eight', () => {
    // Two columns of four, each card grown by its pictures.
    const cards = [0, 240].flatMap((x) => [0, 150, 300, 450].map((y, i) => card(`${x}-${i}`, x, y, 382)))
    const moved = makeRoom(cards, new Map(cards.map((c) => [c.id, 130])))
    const placed = cards.map((c) => ({ ...c, y: moved.get(c.id) ?? c.y }))
    const overlaps = placed.flatMap((a, i) => placed.slice(i + 1).filter((b) => meets(a, b)).map((b) => `${a.id}/${b.id}`))
    expect(overlaps).toEqual([])
  })
})
