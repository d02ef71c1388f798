import { beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

async function fresh() {
  vi.resetModules()
  return import('./asset')
}

describe('asset URLs', () => {
  let asset: Awaited<ReturnType<typeof fresh>>
  beforeEach(async () => {
    asset = await fresh()
  })

  it('carries the path version after two overwrites; a backslash drive path shares the count', () => {
    const { assetUrl, bumpAssetVersion } = asset
    expect(assetUrl('/data/outputs/a.png')).toBe('/__asset/%2Fdata%2Foutputs%2Fa.png')
    bumpAssetVersion('/data/outputs/a.png')
    bumpAssetVersion(' /data/outputs/a.png ')
    expect(assetUrl('/data/outputs/a.png')).toBe('/__asset/%2Fdata%2Foutputs%2Fa.png?v=2')
    bumpAssetVersion('C:/Pics/Cat.png')
    expect(assetUrl('c:\\pics\\cat.PNG')).toMatch(/\?v=1$/)
    expect(assetUrl('/Data/outputs/a.png')).not.toContain('v=')
    expect(assetUrl('')).toBe('')
  })

  it.each([
    ['/__asset/x', 0, '/__asset/x'],
    ['/__asset/x', 2, '/__asset/x?v=2'],
    ['/__asset/x?a=1', 3, '/__asset/x?a=1&v=3'],
    ['lv-asset://localhost/x#frag', 1, 'lv-asset://localhost/x?v=1#frag'],
    ['/x?a=1#f?g', 4, '/x?a=1&v=4#f?g'],
  ])('withVersion(%s, %i)', (url, v, want) => {
    expect(asset.withVersion(url, v)).toBe(want)
  })

  it('falls back to the source when the path gives no URL', () => {
    expect(asset.assetUrlOr('', 'data:image/png;base64,AA')).toBe('data:image/png;base64,AA')
    expect(asset.assetUrlOr(null, null)).toBe('')
    expect(asset.assetUrlOr('/a.png', 'https://x/y.png')).toBe('/__asset/%2Fa.png')
  })

  it.each([
    ['/__asset/%2Fdata%2Fa.png', '/data/a.png', true],
    ['/__asset/%2Fdata%2Fa.png?v=3#top', '/data/a.png', true],
    [`${location.origin}/__asset/%2Fdata%2Fa.png`, '/data/a.png', true],
    ['/__asset/%2Fdata%2Fb.png', '/data/a.png', false],
    ['/__asset/C%3A%5CPics%5Ccat.png', 'c:/pics/CAT.png', true],
    ['https://example.com/a.png', '/data/a.png', false],
    ['', '/data/a.png', false],
    ['/__asset/%2Fdata%2Fa.png', '', false],
  ])('sameAssetSource(%s, %s) is %s', (src, path, want) => {
    expect(asset.sameAssetSource(src, path)).toBe(want)
  })

  it.each([
    ['data:image/png;base64,AA', 'data'],
    ['asset://localhost/%2Fa.png', 'asset'],
    ['lv-asset://localhost/%2Fa.png', 'asset'],
    ['/__asset/%2Fa.png', 'asset'],
    [`${location.origin}/__asset/%2Fa.png?v=1`, 'asset'],
    ['https://cdn.example/a.png', 'remote'],
    ['http://cdn.example/__asset/a.png', 'remote'],
    ['blob:abc', 'other'],
    ['', 'other'],
  ])('srcKindOf(%s) is %s', (src, kind) => {
    expect(asset.srcKindOf(src)).toBe(kind)
  })
})
