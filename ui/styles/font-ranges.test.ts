import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createRequire } from 'node:module'
import { describe, expect, it } from 'vitest'
import { coalesceFontRanges, formatUnicodeRange, joinAcrossUncovered, moveLessUsedSlices, parseUnicodeRange, typefaceFamilies } from './font-ranges'

/** fontsource's sheet of the shipped typeface, as the build reads it. */
function shippedSheet(): string {
  return readFileSync(createRequire(import.meta.url).resolve('@fontsource-variable/noto-sans-sc/index.css'), 'utf8')
}

describe('unicode-range text', () => {
  it.each([
    ['U+4e00', [[0x4e00, 0x4e00]]],
    ['U+0-ff, U+131,U+2000-206f', [[0, 0xff], [0x131, 0x131], [0x2000, 0x206f]]],
    ['U+4??', [[0x400, 0x4ff]]],
    ['u+1F300-1F5FF', [[0x1f300, 0x1f5ff]]],
  ])('reads %s', (text, want) => {
    expect(parseUnicodeRange(text)?.map((r) => [r.from, r.to])).toEqual(want)
  })

  it.each(['', 'U+', 'U+4e00-4d00', 'U+4?-4f', 'U+zz', 'U+4e00 U+4e01', 'var(--x)'])('leaves %j alone', (text) => {
    expect(parseUnicodeRange(text)).toBeNull()
  })

  it('writes what it reads', () => {
    expect(formatUnicodeRange(parseUnicodeRange('U+0-ff, U+131, U+4e00-9fff') ?? [])).toBe('U+0-ff, U+131, U+4e00-9fff')
  })
})

describe('joining a face across uncovered ideographs', () => {
  const r = (from: number, to = from) => ({ from, to })
  const join = (own: ReturnType<typeof r>[], covered: ReturnType<typeof r>[]) =>
    formatUnicodeRange(joinAcrossUncovered(own, covered))

  it.each([
    ['a gap of ideographs nobody has', [r(0x4e00), r(0x4e05)], [r(0x4e00), r(0x4e05)], 'U+4e00-4e05'],
    ['a gap holding another face’s ideograph', [r(0x4e00), r(0x4e05)], [r(0x4e00), r(0x4e03), r(0x4e05)], 'U+4e00, U+4e05'],
    ['a gap of letters nobody has', [r(0x41), r(0x45)], [r(0x41), r(0x45)], 'U+41, U+45'],
    ['a gap leaving the ideograph block', [r(0x9ffe), r(0xf900)], [r(0x9ffe), r(0xf900)], 'U+9ffe, U+f900'],
    ['ranges that touch or overlap', [r(0x4e00, 0x4e02), r(0x4e03, 0x4e04), r(0x4e04, 0x4e09)], [r(0x4e00, 0x4e09)], 'U+4e00-4e09'],
  ])('%s', (_, own, covered, want) => {
    expect(join(own, covered)).toBe(want)
  })
})

describe('a style sheet', () => {
  const face = (family: string, range?: string) =>
    `@font-face {\n  font-family: ${family};\n  src: url(./f.woff2) format('woff2');\n${range ? `  unicode-range: ${range};\n` : ''}}\n`

  it('joins within a family, counting only that family’s faces, and keeps the rest of the text', () => {
    const css = `/* a */\n${face("'A'", 'U+4e00,U+4e04')}${face("'A'", 'U+4e02')}${face("'B'", 'U+4e00, U+4e04')}body { color: red }\n`
    expect(coalesceFontRanges(css)).toBe(
      `/* a */\n${face("'A'", 'U+4e00, U+4e04')}${face("'A'", 'U+4e02')}${face("'B'", 'U+4e00-4e04')}body { color: red }\n`,
    )
  })

  it('joins nothing in a family with a face that may draw any character', () => {
    const css = face("'A'", 'U+4e00, U+4e04') + face("'A'")
    expect(coalesceFontRanges(css)).toBe(face("'A'", 'U+4e00, U+4e04') + face("'A'"))
  })

  // The shipped sheet: far fewer pieces, yet each character the font has is claimed by
  // its own slice alone, and no character but an ideograph becomes claimed.
  it('the shipped typeface keeps every character on its own slice', () => {
    const css = shippedSheet()
    const ranges = (sheet: string) =>
      [...sheet.matchAll(/unicode-range:\s*([^;}]+)/g)].map((m) => parseUnicodeRange(m[1]) ?? [])
    const before = ranges(css)
    const after = ranges(coalesceFontRanges(css))
    expect(after).toHaveLength(before.length)
    const pieces = (rs: typeof before) => rs.reduce((n, r) => n + r.length, 0)
    expect(pieces(after)).toBeLessThan(pieces(before) * 0.75)

    const owners = (rs: typeof before) => {
      const byChar = new Map<number, number[]>()
      rs.forEach((list, i) => {
        for (const { from, to } of list) for (let c = from; c <= to; c++) byChar.set(c, [...(byChar.get(c) ?? []), i])
      })
      return byChar
    }
    const was = owners(before)
    const now = owners(after)
    for (const [c, faces] of was) expect(now.get(c), `U+${c.toString(16)}`).toEqual(faces)
    // Newly claimed: ideographs (or unassigned points between them) only.
    const claimed = [...now.keys()].filter((c) => !was.has(c))
    expect(claimed.length).toBeGreaterThan(0)
    expect(claimed.filter((c) => !/[\p{Ideographic}\p{Cn}]/u.test(String.fromCodePoint(c))).map((c) => c.toString(16))).toEqual([])
  })
})

describe('the less used slices', () => {
  const face = (family: string, file: string) =>
    `@font-face {\n  font-family: ${family};\n  src: url(./files/${file}) format('woff2-variations');\n  unicode-range: U+4e00;\n}\n`

  it.each([
    ['a CJK slice below 10', "'Noto Sans SC Variable'", 'noto-sans-sc-4-wght-normal.woff2', "'Noto Sans SC Variable Rare'"],
    ['a CJK slice below 100', "'Noto Sans SC Variable'", 'noto-sans-sc-99-wght-normal.woff2', "'Noto Sans SC Variable Rare'"],
    ['a CJK slice from 100', "'Noto Sans SC Variable'", 'noto-sans-sc-100-wght-normal.woff2', "'Noto Sans SC Variable Uncommon'"],
    ['a CJK slice below 110', '"Noto Sans SC Variable"', 'noto-sans-sc-109-wght-normal.woff2', '"Noto Sans SC Variable Uncommon"'],
    ['a CJK slice from 110', "'Noto Sans SC Variable'", 'noto-sans-sc-110-wght-normal.woff2', "'Noto Sans SC Variable'"],
    ['the Vietnamese slice', "'Noto Sans SC Variable'", 'noto-sans-sc-vietnamese-wght-normal.woff2', "'Noto Sans SC Variable'"],
    ['the Latin slices', '"Noto Sans SC Variable"', 'noto-sans-sc-latin-ext-wght-normal.woff2', '"Noto Sans SC Variable"'],
    ['another typeface', "'Inter Variable'", 'inter-cyrillic-wght-normal.woff2', "'Inter Variable'"],
  ])('%s', (_, family, file, want) => {
    expect(moveLessUsedSlices(face(family, file))).toBe(face(want, file))
  })

  // The app's own words are drawn from the most used slices, whose range pieces are a
  // small part of those the shipped sheet has in its one family.
  it('the shipped typeface: the app draws its texts from the most used slices', () => {
    const shipped = shippedSheet()
    const css = moveLessUsedSlices(coalesceFontRanges(shipped))
    const [common, uncommon] = typefaceFamilies('Noto Sans SC Variable')
    const faces = [...css.matchAll(/@font-face\s*\{[^}]*\}/g)].map((m) => ({
      family: /font-family:\s*'([^']*)'/.exec(m[0])?.[1],
      ranges: parseUnicodeRange(/unicode-range:\s*([^;}]+)/.exec(m[0])?.[1] ?? '') ?? [],
    }))
    const pieces = (family: string) => faces.filter((f) => f.family === family).reduce((n, f) => n + f.ranges.length, 0)
    const before = [...shipped.matchAll(/unicode-range:\s*([^;}]+)/g)].reduce((n, m) => n + m[1].split(',').length, 0)
    expect(pieces(common)).toBeLessThan(0.25 * before)
    expect(pieces(uncommon)).toBeLessThan(0.25 * before)

    // Every feature's texts, without walking the packages (a recursive listing of ui/ took 20 s).
    const texts = Object.values(import.meta.glob<string>('../**/texts.ts', { query: '?raw', import: 'default', eager: true })).join('')
    const chars = [...new Set([...texts].filter((c) => /\p{Ideographic}/u.test(c)).map((c) => c.codePointAt(0) ?? 0))]
    const share = (families: string[]) =>
      chars.filter((c) => faces.some((f) => families.includes(f.family ?? '') && f.ranges.some((r) => r.from <= c && c <= r.to))).length /
      chars.length
    expect(chars.length).toBeGreaterThan(300)
    expect(share([common])).toBeGreaterThan(0.95)
    expect(share([common, uncommon])).toBeGreaterThan(0.99)
  })

  // A font list that skips a family, or names them out of order, would draw its characters
  // from the system's font, or build the less used families' ranges for every style.
  it.each(['styles/theme.css', 'files/editor/surface.ts', 'files/watermark.ts'])('%s names the typeface\'s families in order', (file) => {
    const ui = dirname(dirname(fileURLToPath(import.meta.url)))
    const lists = [...readFileSync(join(ui, file), 'utf8').matchAll(/(['"])Noto Sans SC Variable\1\s*,[^;\n]*(?:\n\s+[^;\n]*)?/g)]
    expect(lists.length).toBeGreaterThan(0)
    for (const [list] of lists) {
      const names = list.split(',').map((n) => n.trim().replace(/^['"]|['"]$/g, ''))
      expect(names.slice(0, 3)).toEqual(typefaceFamilies('Noto Sans SC Variable'))
    }
  })
})
