// The atmosphere's orbs, blurred once. A `filter: blur()` is drawn again wherever anything
// above it repaints (a streamed answer over it took ten times the raster of the same page
// without), so each orb is painted as a radial gradient that holds the blurred picture.
//
// A disc of radius R blurred by a Gaussian of deviation σ (what `blur(σ)` does) covers, at
// distance r from its centre,
//   D(r) = ∫ from −R to R of φ((r − x) / σ) / σ · erf(√(R² − x²) / (σ√2)) dx,
// the disc's chords, each blurred across (erf), blurred along the line through both centres.
// Other round shapes are sums of discs.

/** Abramowitz and Stegun 7.1.26: within 1.5e-7 of erf. */
function erf(x: number): number {
  const t = 1 / (1 + 0.3275911 * Math.abs(x))
  const poly = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))))
  const y = 1 - poly * Math.exp(-x * x)
  return x < 0 ? -y : y
}

/** The coverage, between 0 and 1, of a disc of `radius` blurred by `sigma`, at `r` from its centre. */
export function blurredDisc(radius: number, sigma: number, r: number): number {
  // Only chords within six deviations of the point add anything.
  const lo = Math.max(-radius, r - 6 * sigma)
  const hi = Math.min(radius, r + 6 * sigma)
  if (lo >= hi) return 0
  const steps = Math.ceil((hi - lo) / (sigma / 8))
  const dx = (hi - lo) / steps
  let sum = 0
  for (let i = 0; i < steps; i++) {
    const x = lo + (i + 0.5) * dx
    const along = (r - x) / sigma
    const half = Math.sqrt(Math.max(0, radius * radius - x * x))
    sum += Math.exp(-0.5 * along * along) * erf(half / (sigma * Math.SQRT2))
  }
  return (sum * dx) / (sigma * Math.sqrt(2 * Math.PI))
}

/** One disc of a shape: its radius and the opacity it adds. */
export interface Disc {
  radius: number
  alpha: number
}

/** A disc of `radius` whose opacity falls linearly from `alpha` at the centre to 0 at its edge, as discs. */
export function cone(radius: number, alpha: number, rings = 24): Disc[] {
  return Array.from({ length: rings }, (_v, i) => ({ radius: ((i + 0.5) * radius) / rings, alpha: alpha / rings }))
}

/** Farther than this many deviations from the edge, a blurred shape leaves nothing. */
export const REACH = 3

/**
 * The blurred shape as a CSS radial gradient of the primary colour, centred in its box;
 * the box must reach `REACH · sigma` past the shape's largest disc.
 */
export function blurredGradient(discs: readonly Disc[], sigma: number, stops = 32): string {
  const outer = Math.max(...discs.map((d) => d.radius)) + REACH * sigma
  const parts: string[] = []
  for (let i = 0; i <= stops; i++) {
    const r = (outer * i) / stops
    const alpha = i === stops ? 0 : discs.reduce((sum, d) => sum + d.alpha * blurredDisc(d.radius, sigma, r), 0)
    parts.push(`color-mix(in srgb, var(--primary) ${(alpha * 100).toFixed(2)}%, transparent) ${r.toFixed(1)}px`)
  }
  return `radial-gradient(circle at center, ${parts.join(', ')})`
}
