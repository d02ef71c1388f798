import { describe, expect, it } from 'vitest'
import { hexToHsv, hsvToHex, hueAt, parseHexColor, saturationValueAt } from './color'
import {
  PALETTE,
  TOOLS,
  arrowHeadSize,
  editorFontSize,
  editorStrokeWidth,
  eraserWidth,
  weightAfterKey,
  weightAtPointer,
  weightLevelOf,
  weightSpoken,
} from './options'

describe('what the editor offers', () => {
  it('lists the tools and the palette in order, starting at select and red', () => {
    expect(TOOLS.map((t) => t.label)).toEqual(['选择', '画笔', '方形', '圆形', '箭头', '文字', '擦除', '裁剪'])
    expect(TOOLS[0].id).toBe('select')
    expect(PALETTE.map((p) => `${p.name}${p.value}`)).toEqual([
      '红#FF3B30',
      '橙#FF9500',
      '黄#FFCC00',
      '绿#34C759',
      '蓝#007AFF',
      '紫#AF52DE',
      '黑#1C1C1E',
      '白#FFFFFF',
    ])
  })
})

describe('sizes from the picture and the weight', () => {
  it.each([
    ['细', 0, 12, 61, 36, 48],
    ['中', 0.5, 25, 92, 75, 100],
    ['粗', 1, 49, 138, 147, 196],
    ['between 细 and 中', 0.25, 18, 77, 54, 72],
  ])('1024 × 1024 at %s', (_n, weight, stroke, font, eraser, head) => {
    const sw = editorStrokeWidth(1024, 1024, weight)
    expect([sw, editorFontSize(1024, 1024, weight), eraserWidth(sw), arrowHeadSize(sw)]).toEqual([stroke, font, eraser, head])
  })

  it('takes the shorter side and never goes below 2 px', () => {
    expect(editorStrokeWidth(4000, 1024, 0.5)).toBe(25)
    expect(editorStrokeWidth(100, 100, 0)).toBe(2)
    expect(editorFontSize(20, 300, 0)).toBe(2)
    expect(arrowHeadSize(editorStrokeWidth(100, 100, 0))).toBe(10)
  })
})

describe('the weight slider', () => {
  it.each([
    [0, '细'],
    [0.02, '细'],
    [0.021, undefined],
    [0.48, '中'],
    [0.97, undefined],
    [0.98, '粗'],
  ])('weight %f is at level %s', (w, level) => {
    expect(weightLevelOf(w)).toBe(level)
  })

  it.each([
    [0.5, 'ArrowLeft', false, 0.48],
    [0.5, 'ArrowDown', true, 0.4],
    [0.5, 'ArrowRight', false, 0.52],
    [0.5, 'ArrowUp', true, 0.6],
    [0.01, 'ArrowLeft', false, 0],
    [0.95, 'ArrowRight', true, 1],
    [0.37, 'Home', false, 0],
    [0.37, 'End', false, 1],
    [0.37, 'a', false, undefined],
  ])('%f with %s (Shift %s) gives %s', (w, key, shift, want) => {
    expect(weightAfterKey(w, key, shift)).toBe(want)
  })

  it('takes the pointer over the track less 7 px at each end, to three decimals', () => {
    // A track at 100 px, 114 px wide: the thumb's centre runs from 107 to 207.
    expect([50, 107, 157, 133.3333, 300].map((x) => weightAtPointer(x, 100, 114))).toEqual([0, 0, 0.5, 0.263, 1])
  })

  it.each([
    [0, '细'],
    [0.5, '中'],
    [1, '粗'],
    [0.37, '粗细 37%'],
  ])('speaks %f as %s', (w, spoken) => {
    expect(weightSpoken(w)).toBe(spoken)
  })
})

describe('colours', () => {
  it.each([
    ['abc', '#AABBCC'],
    ['#AbC', '#AABBCC'],
    ['12ab34', '#12AB34'],
    ['#12ab34', '#12AB34'],
    [' ff0000 ', '#FF0000'],
    ['zz', null],
    ['#1234', null],
    ['##abc', null],
    ['', null],
  ])('%j reads as %s', (text, want) => {
    expect(parseHexColor(text)).toBe(want)
  })

  it.each([
    [{ h: 0, s: 100, v: 100 }, '#FF0000'],
    [{ h: 120, s: 100, v: 100 }, '#00FF00'],
    [{ h: 240, s: 100, v: 50 }, '#000080'],
    [{ h: 300, s: 0, v: 100 }, '#FFFFFF'],
    [{ h: 211.3, s: 100, v: 100 }, '#007AFF'],
  ])('%o is %s, and back', (hsv, hex) => {
    expect(hsvToHex(hsv)).toBe(hex)
    expect(hsvToHex(hexToHsv(hex, hsv.h))).toBe(hex)
  })

  it('keeps the given hue for a grey', () => {
    expect(hexToHsv('#808080', 200).h).toBe(200)
  })

  it('turns the ring clockwise from the top, and the square from white to black', () => {
    expect([hueAt(0, -10), hueAt(10, 0), hueAt(0, 10), hueAt(-10, 0)]).toEqual([0, 90, 180, 270])
    expect(saturationValueAt(0, 0, 104)).toEqual({ s: 0, v: 100 })
    expect(saturationValueAt(52, 104, 104)).toEqual({ s: 50, v: 0 })
    expect(saturationValueAt(-5, 200, 104)).toEqual({ s: 0, v: 0 })
  })
})
