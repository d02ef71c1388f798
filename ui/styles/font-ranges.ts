// The shipped typeface comes as ~100 @font-face slices whose unicode-range lists hold
// ~9,000 pieces, since each slice gathers characters by how often they are used. WebKit
// keeps data for every piece per size and weight the page draws text in, so the pieces
// cost memory with every new text style. A slice's pieces are joined here across gaps
// made only of ideographs that no slice of the family has: no slice takes a character
// from another, so every character the font has is drawn from its own slice as before,
// and one it lacks still falls back to the next family (after asking one more slice).

interface Range {
  from: number
  to: number
}

const FACE = /@font-face\s*\{[^}]*\}/g
const FAMILY = /font-family:\s*([^;}]+)/
const UNICODE_RANGE = /unicode-range:\s*([^;}]+)/

/** The CJK ideograph blocks; a join never crosses out of one. */
const IDEOGRAPH_BLOCKS: readonly Range[] = [
  { from: 0x3400, to: 0x4dbf },
  { from: 0x4e00, to: 0x9fff },
  { from: 0xf900, to: 0xfaff },
  { from: 0x20000, to: 0x3134f },
]

/** "U+4e00-4e0f, U+4e11, U+4??" as ranges; null for anything else. */
export function parseUnicodeRange(text: string): Range[] | null {
  const ranges: Range[] = []
  for (const part of text.split(',')) {
    const m = /^\s*U\+([0-9a-f?]{1,6})(?:-([0-9a-f]{1,6}))?\s*$/i.exec(part)
    if (!m) return null
    const [, first, last] = m
    if (first.includes('?')) {
      if (last !== undefined) return null
      ranges.push({ from: parseInt(first.replace(/\?/g, '0'), 16), to: parseInt(first.replace(/\?/g, 'f'), 16) })
    } else {
      const from = parseInt(first, 16)
      const to = last === undefined ? from : parseInt(last, 16)
      if (to < from) return null
      ranges.push({ from, to })
    }
  }
  return ranges
}

export function formatUnicodeRange(ranges: readonly Range[]): string {
  return ranges.map((r) => (r.from === r.to ? `U+${r.from.toString(16)}` : `U+${r.from.toString(16)}-${r.to.toString(16)}`)).join(', ')
}

function sortedUnion(ranges: readonly Range[]): Range[] {
  const out: Range[] = []
  for (const r of [...ranges].sort((a, b) => a.from - b.from)) {
    const last = out[out.length - 1]
    if (last && r.from <= last.to + 1) last.to = Math.max(last.to, r.to)
    else out.push({ ...r })
  }
  return out
}

/** Whether any of the sorted, disjoint `covered` ranges meets [from, to]. */
function meets(covered: readonly Range[], from: number, to: number): boolean {
  let lo = 0
  let hi = covered.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (covered[mid].to < from) lo = mid + 1
    else hi = mid
  }
  return lo < covered.length && covered[lo].from <= to
}

function inOneIdeographBlock(from: number, to: number): boolean {
  return IDEOGRAPH_BLOCKS.some((b) => b.from <= from && to <= b.to)
}

/** One face's ranges, joined across gaps of ideographs that no face of its family covers. */
export function joinAcrossUncovered(own: readonly Range[], covered: readonly Range[]): Range[] {
  const out: Range[] = []
  for (const r of sortedUnion(own)) {
    const last = out[out.length - 1]
    if (last && inOneIdeographBlock(last.to + 1, r.from - 1) && !meets(covered, last.to + 1, r.from - 1)) last.to = r.to
    else out.push({ ...r })
  }
  return out
}

/** The style sheet with each face's unicode-range joined as above; all else as it stands. */
export function coalesceFontRanges(css: string): string {
  const faces = [...css.matchAll(FACE)].map((m) => {
    const block = m[0]
    const family = FAMILY.exec(block)?.[1].trim() ?? ''
    const range = UNICODE_RANGE.exec(block)
    return { block, family, ranges: range ? parseUnicodeRange(range[1]) : null }
  })
  const covered = new Map<string, Range[]>()
  for (const f of faces) {
    let list = covered.get(f.family)
    if (!list) covered.set(f.family, (list = []))
    // A face without a range (or one not understood here) may draw any character.
    list.push(...(f.ranges ?? [{ from: 0, to: 0x10ffff }]))
  }
  for (const [family, ranges] of covered) covered.set(family, sortedUnion(ranges))
  let i = 0
  return css.replace(FACE, (block) => {
    const face = faces[i++]
    if (!face.ranges) return block
    const joined = formatUnicodeRange(joinAcrossUncovered(face.ranges, covered.get(face.family) ?? []))
    return block.replace(UNICODE_RANGE, `unicode-range: ${joined}`)
  })
}

// The typeface's CJK slices are numbered by how often their characters are used, the
// least used first. Each tier below goes to a family of its own, named after the typeface
// with the tier's suffix; the rest (and the Latin, Cyrillic and Vietnamese slices, since a
// browser may draw an accented letter from its parts when the first family lacks it
// whole, which would change how it looks) stay in the typeface's own family.
const SLICE_TIERS: readonly { below: number; suffix: string }[] = [
  { below: 100, suffix: ' Rare' },
  { below: 110, suffix: ' Uncommon' },
]
const CJK_SLICE = /noto-sans-sc-(\d+)-wght-normal\.woff2/

/**
 * The typeface's families, in the order every font list must name them: its own (the
 * most used slices), then each tier from the more used to the least. A text style builds
 * a family's ranges only once it draws a character of that family.
 */
export function typefaceFamilies(family: string): string[] {
  return [family, ...[...SLICE_TIERS].reverse().map((t) => family + t.suffix)]
}

/**
 * The typeface's less used slices move to the families of their tiers (see SLICE_TIERS).
 * WebKit builds a family's ranges for a text style only once that style draws a character
 * of it, so most styles never build the less used ones'. Run after coalesceFontRanges,
 * which must see the whole typeface as one family.
 */
export function moveLessUsedSlices(css: string): string {
  return css.replace(FACE, (block) => {
    const family = FAMILY.exec(block)?.[1].trim() ?? ''
    const slice = CJK_SLICE.exec(block)
    const tier = slice && SLICE_TIERS.find((t) => Number(slice[1]) < t.below)
    if (!tier || !/^(['"]).*\1$/.test(family)) return block
    const renamed = `${family.slice(0, -1)}${tier.suffix}${family.slice(-1)}`
    return block.replace(FAMILY, `font-family: ${renamed}`)
  })
}
