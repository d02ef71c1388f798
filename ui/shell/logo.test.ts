import { describe, expect, it } from 'vitest'
import { areaMean } from './logo'

type Px = [number, number, number, number]
const picture = (width: number, pixels: Px[]) => ({ width, height: pixels.length / width, data: new Uint8ClampedArray(pixels.flat()) })
const pixelsOf = (data: Uint8ClampedArray): Px[] => Array.from({ length: data.length / 4 }, (_, i) => [...data.slice(i * 4, i * 4 + 4)] as Px)

const red: Px = [255, 0, 0, 255]
const blue: Px = [0, 0, 255, 255]
const clear: Px = [0, 255, 0, 0]

describe('areaMean', () => {
  it.each<[string, number, Px[], number, Px[]]>([
    ['one colour stays that colour', 2, [red, red, red, red], 1, [red]],
    ['a cell is the mean of the pixels it covers', 2, [red, blue, red, blue], 1, [[128, 0, 128, 255]]],
    ['a transparent pixel lends no colour, only its transparency', 2, [blue, clear, clear, blue], 1, [[0, 0, 255, 128]]],
    ['a pixel split between two cells counts half in each', 3, [red, blue, blue, red, blue, blue, red, blue, blue], 2,
      [[170, 0, 85, 255], [0, 0, 255, 255], [170, 0, 85, 255], [0, 0, 255, 255]]],
    ['a picture drawn at its own size is unchanged', 2, [red, clear, blue, red], 2, [red, [0, 0, 0, 0], blue, red]],
  ])('%s', (_name, width, pixels, side, want) => {
    expect(pixelsOf(areaMean(picture(width, pixels), side))).toEqual(want)
  })
})
