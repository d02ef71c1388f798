import { describe, expect, it } from 'vitest'
import { applyCropSize, centeredCropRect, clampCropRect, cropPlan, moveCropRect, resizeCropRect, type CropHandle } from './crop'

const rect = (x: number, y: number, width: number, height: number) => ({ x, y, width, height })

describe('centeredCropRect', () => {
  it.each([
    ['1:1 on 1600 × 900', 1, 1600, 900, rect(350, 0, 900, 900)],
    ['16:9 on a square', 16 / 9, 1000, 1000, rect(0, 219, 1000, 563)],
    ['3:4 on 1600 × 900', 3 / 4, 1600, 900, rect(463, 0, 675, 900)],
    ['the free ratio', null, 1600, 900, rect(0, 0, 1600, 900)],
  ])('%s', (_n, ratio, w, h, want) => {
    expect(centeredCropRect(ratio, w, h)).toEqual(want)
  })
})

describe('resizeCropRect', () => {
  const W = 1600
  const H = 900
  it.each<[string, ReturnType<typeof rect>, CropHandle, number, number, number | null, ReturnType<typeof rect>]>([
    ['free: the east edge stops at the picture', rect(100, 100, 400, 400), 'e', 5000, 0, null, rect(100, 100, 1500, 400)],
    ['free: the west edge keeps 24 px', rect(100, 100, 400, 400), 'w', 900, 0, null, rect(476, 100, 24, 400)],
    ['free: a corner moves two edges', rect(100, 100, 400, 400), 'nw', -150, 30, null, rect(0, 130, 500, 370)],
    ['free: the north edge stops at the top', rect(100, 100, 400, 400), 'n', 0, -500, null, rect(100, 0, 400, 500)],
    ['1:1: a side grows the other side around the centre', rect(100, 100, 400, 400), 'e', 100, 0, 1, rect(100, 50, 500, 500)],
    ['1:1: a side is held by the picture’s height', rect(100, 100, 400, 400), 'e', 5000, 0, 1, rect(100, 0, 900, 900)],
    ['1:1: a side shrinks to 24 at most', rect(100, 100, 400, 400), 'e', -1000, 0, 1, rect(100, 288, 24, 24)],
    ['1:1: the south handle leads with the height', rect(100, 100, 400, 400), 's', 0, 100, 1, rect(50, 100, 500, 500)],
    ['1:1: a corner leads with the width', rect(100, 100, 400, 400), 'se', 200, -300, 1, rect(100, 100, 600, 600)],
    ['1:1: a corner shrinks to the room towards it', rect(100, 100, 400, 400), 'se', 700, 0, 1, rect(100, 100, 800, 800)],
    ['16:9: the north-west corner keeps the opposite one', rect(400, 300, 320, 180), 'nw', -50, 0, 16 / 9, rect(350, 272, 370, 208)],
  ])('%s', (_n, start, handle, dx, dy, ratio, want) => {
    expect(resizeCropRect(start, handle, dx, dy, ratio, W, H)).toEqual(want)
  })

  it('keeps the picture’s size as the minimum of a picture under 24 px', () => {
    expect(resizeCropRect(rect(0, 0, 10, 8), 'se', -50, -50, null, 10, 8)).toEqual(rect(0, 0, 10, 8))
  })
})

describe('moving and clamping', () => {
  it('keeps a moved box inside the picture', () => {
    expect(moveCropRect(rect(350, 0, 900, 900), 1000, -40, 1600, 900)).toEqual(rect(700, 0, 900, 900))
    expect(moveCropRect(rect(350, 0, 900, 900), -1000.4, 0, 1600, 900)).toEqual(rect(0, 0, 900, 900))
  })

  it('clamps a box once more at the end of a drag', () => {
    expect(clampCropRect(rect(1590.4, -3, 20, 2000), 1600, 900)).toEqual(rect(1576, 0, 24, 900))
  })
})

describe('applyCropSize', () => {
  const W = 1600
  const H = 900
  const square = rect(350, 0, 900, 900)
  const whole = rect(0, 0, W, H)
  it.each<[string, ReturnType<typeof rect>, number, number, 'width' | 'height', number | null, ReturnType<typeof rect>]>([
    ['500 as width at 1:1', square, 500, 900, 'width', 1, rect(550, 200, 500, 500)],
    ['500 as height at 1:1', square, 900, 500, 'height', 1, rect(550, 200, 500, 500)],
    ['99999 at 16:9 fits the picture', whole, 99999, 9, 'width', 16 / 9, rect(0, 0, 1600, 900)],
    ['10 at 1:1 grows to 24', square, 10, 10, 'width', 1, rect(788, 438, 24, 24)],
    ['10 as width without a ratio gives 24', whole, 10, 900, 'width', null, rect(788, 0, 24, 900)],
    ['0 without a ratio gives 24', whole, 1600, 0, 'height', null, rect(0, 438, 1600, 24)],
    ['99999 without a ratio gives the picture', square, 99999, 99999, 'width', null, rect(0, 0, 1600, 900)],
  ])('%s', (_n, start, w, h, leading, ratio, want) => {
    expect(applyCropSize(start, w, h, leading, ratio, W, H)).toEqual(want)
  })

  // Each side is held by the picture's own side: a tall picture takes a typed height
  // past its width, a wide one a typed width past its height.
  it.each<[string, number, number, number, number, ReturnType<typeof rect>]>([
    ['tall: a height past the width stays', 900, 1600, 500, 1200, rect(200, 200, 500, 1200)],
    ['tall: a height past the picture stops at its height', 900, 1600, 500, 99999, rect(200, 0, 500, 1600)],
    ['tall: a width past the picture stops at its width', 900, 1600, 99999, 500, rect(0, 550, 900, 500)],
    ['wide: a width past the height stays', 1600, 900, 1200, 500, rect(200, 200, 1200, 500)],
    ['wide: a width past the picture stops at its width', 1600, 900, 99999, 500, rect(0, 200, 1600, 500)],
    ['wide: a height past the picture stops at its height', 1600, 900, 500, 99999, rect(550, 0, 500, 900)],
  ])('without a ratio, %s', (_n, pw, ph, w, h, want) => {
    expect(applyCropSize(rect(0, 0, pw, ph), w, h, 'width', null, pw, ph)).toEqual(want)
  })

  it('gives a picture under 24 px its own size', () => {
    expect(applyCropSize(rect(0, 0, 10, 8), 5, 5, 'width', null, 10, 8)).toEqual(rect(0, 0, 10, 8))
    expect(applyCropSize(rect(0, 0, 10, 8), 5, 5, 'width', 1, 10, 8)).toEqual(rect(1, 0, 8, 8))
  })
})

describe('cropPlan', () => {
  it.each([
    ['the whole picture stays', rect(0, 0, 100, 50), rect(0, 0, 100, 50)],
    ['fractions become whole pixels inside the picture', rect(-3, 2.4, 10.2, 0), rect(0, 2, 7, 1)],
    ['a box beyond the picture keeps one pixel', rect(120, 60, 30, 30), rect(99, 49, 1, 1)],
    ['a box past the right edge ends at it', rect(90, 10, 40, 20), rect(90, 10, 10, 20)],
  ])('%s', (_n, r, want) => {
    expect(cropPlan(r, 100, 50)).toEqual(want)
  })
})
