// The orbs' blurred picture: the coverage of a blurred disc against what a Gaussian blur
// gives, and the gradient that carries it.
import { describe, expect, it } from 'vitest'
import { REACH, blurredDisc, blurredGradient, cone, type Disc } from './atmosphere'

/** What a shape of discs holds in all, blurred: 2π ∫ r · coverage(r) dr. */
function mass(discs: readonly Disc[], sigma: number): number {
  const outer = Math.max(...discs.map((d) => d.radius)) + 6 * sigma
  const dr = 0.5
  let sum = 0
  for (let r = dr / 2; r < outer; r += dr) sum += r * discs.reduce((s, d) => s + d.alpha * blurredDisc(d.radius, sigma, r), 0)
  return 2 * Math.PI * sum * dr
}

describe('a blurred disc', () => {
  // Far from a large disc's centre its edge is a straight line, blurred: the normal
  // distribution's tail, 1 − Φ(k) at k deviations outside and Φ(k) inside.
  it.each([
    ['deep inside', 1000 - 40, 1],
    ['one deviation inside', 1000 - 10, 0.841345],
    ['on the edge', 1000, 0.5],
    ['one deviation outside', 1000 + 10, 0.158655],
    ['three deviations outside', 1000 + 30, 0.00135],
  ])('of radius 1000 blurred by 10, %s, covers as the blurred line does', (_n, r, coverage) => {
    expect(blurredDisc(1000, 10, r)).toBeCloseTo(coverage, 3)
  })

  it('keeps what the disc holds, however it is blurred', () => {
    for (const [radius, sigma] of [[180, 56], [100, 56], [60, 28]]) {
      expect(mass([{ radius, alpha: 1 }], sigma) / (Math.PI * radius * radius)).toBeCloseTo(1, 2)
    }
  })

  it('falls from its centre outwards and is gone three deviations past its edge', () => {
    const profile = Array.from({ length: 40 }, (_v, i) => blurredDisc(180, 56, i * 10))
    expect(profile.every((v, i) => i === 0 || v <= profile[i - 1])).toBe(true)
    expect(blurredDisc(180, 56, 180 + REACH * 56)).toBeLessThan(0.004)
    // A small disc under a wide blur no longer reaches full strength.
    expect(blurredDisc(100, 56, 0)).toBeCloseTo(0.796, 2)
  })
})

describe('the shapes and their gradient', () => {
  it('a cone holds a third of its cylinder, as a linear fall from its centre does', () => {
    const discs = cone(99, 0.22)
    expect(discs.reduce((s, d) => s + d.alpha * Math.PI * d.radius * d.radius, 0) / (Math.PI * 99 * 99 * 0.22)).toBeCloseTo(1 / 3, 2)
    expect(mass(discs, 28) / (Math.PI * 99 * 99 * 0.22)).toBeCloseTo(1 / 3, 2)
  })

  it('draws the blurred profile in the primary colour out to three deviations past the shape', () => {
    const gradient = blurredGradient([{ radius: 180, alpha: 0.36 }], 56)
    const stops = [...gradient.matchAll(/var\(--primary\) ([\d.]+)%, transparent\) ([\d.]+)px/g)].map((m) => [Number(m[1]), Number(m[2])])
    expect(gradient.startsWith('radial-gradient(circle at center, ')).toBe(true)
    expect(stops[0]).toEqual([Number((36 * blurredDisc(180, 56, 0)).toFixed(2)), 0])
    expect(stops.at(-1)).toEqual([0, 180 + 3 * 56])
    for (const [percent, r] of stops.slice(1, -1)) expect(percent).toBeCloseTo(36 * blurredDisc(180, 56, r), 1)
  })
})
