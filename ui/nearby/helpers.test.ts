import { describe, expect, it } from 'vitest'
import { avatarInitial } from '@/account/avatar'
import { baseName, formatBytes, sanitizeOutboxName } from './format'
import { layoutRadar, radarHash } from './radar'
import { isIncomingProgress, isOutgoingActive, outgoingStatusText, secondsLeft, transferStatusText } from './status'

describe('formatBytes', () => {
  it.each([
    [-1, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [15_360, '15 KB'],
    [5 * 1024 * 1024 + 300 * 1024, '5.3 MB'],
    [83_886_080, '80 MB'],
    [1024 ** 3 * 2.25, '2.3 GB'],
  ])('%d bytes → %s', (n, want) => expect(formatBytes(n)).toBe(want))
})

describe('sanitizeOutboxName', () => {
  it.each([
    ['a:b?.txt', 'a_b_.txt'],
    ['..', 'file'],
    ['', 'file'],
    ['  . ', 'file'],
    ['C:\\Users\\me\\报告.pdf', '报告.pdf'],
    ['dir/sub/x<y>|z*.png', 'x_y__z_.png'],
    ['a..b.txt', 'a_b.txt'],
    ['tab\there\u0001.txt', 'tab_here_.txt'],
    ['..hidden..', 'hidden'],
  ])('%j → %j', (name, want) => expect(sanitizeOutboxName(name)).toBe(want))

  it('cuts a long stem to 180 units and keeps the extension', () => {
    const out = sanitizeOutboxName('x'.repeat(300) + '.jpeg')
    expect(out).toBe('x'.repeat(175) + '.jpeg')
    expect(out.length).toBe(180)
  })

  it('cuts a name without extension, and never splits a surrogate pair', () => {
    expect(sanitizeOutboxName('y'.repeat(300))).toBe('y'.repeat(180))
    const out = sanitizeOutboxName('a' + '😀'.repeat(150) + '.txt')
    expect(out.endsWith('.txt')).toBe(true)
    expect(out).toBe("a" + "😀".repeat(87) + ".txt")
    expect(/[\ud800-\udbff](?![\udc00-\udfff])/.test(out)).toBe(false)
  })
})

describe('baseName and avatarInitial', () => {
  it.each([
    ['/home/u/a.png', 'a.png'],
    ['C:\\x\\b.txt', 'b.txt'],
    ['plain', 'plain'],
    ['/dir/', '/dir/'],
  ])('baseName(%j) = %j', (path, want) => expect(baseName(path)).toBe(want))

  it.each([
    ['  小王 ', '小'],
    ['😀ok', '😀'],
    ['', '未'],
    ['   ', '未'],
    ['\u200f\u200f', '未'],
    [null, '未'],
  ])('avatarInitial(%j) = %j', (alias, want) => expect(avatarInitial(alias)).toBe(want))

  it('takes a fallback letter', () => expect(avatarInitial('', '绘')).toBe('绘'))
})

describe('radarHash', () => {
  it.each([
    ['', 0x811c9dc5],
    ['a', 0xe40c292c],
    ['foobar', 0xbf9cf968],
  ])('FNV-1a of %j', (s, want) => expect(radarHash(s)).toBe(want / 4294967295))

  it('hashes UTF-16 code units, not UTF-8 bytes', () => {
    // "é" is one unit (0xE9) but two UTF-8 bytes; as a unit it hashes like the byte 0xE9.
    expect(radarHash('é')).toBe(radarHash('\u00e9'))
    expect(radarHash('é')).not.toBe(radarHash('\u00c3\u00a9'))
  })
})

describe('layoutRadar', () => {
  const ids = (n: number) => Array.from({ length: n }, (_, i) => `peer-${i}-${(i * 7919).toString(16)}`)

  it.each([
    [8, 64],
    [9, 56],
    [16, 56],
    [17, 48],
    [28, 48],
    [29, 42],
    [200, 42],
  ])('%d peers are %d px', (n, size) => {
    const layout = layoutRadar(900, 600, ids(n))
    expect(layout.peerSize).toBe(size)
    expect(layout.points.size).toBe(n)
  })

  it.each([
    [0, 900, 600],
    [3, 79, 600],
    [3, 900, 79],
  ])('no points for %d peers on %dx%d', (n, w, h) => {
    const layout = layoutRadar(w, h, ids(n))
    expect(layout.points.size).toBe(0)
    expect(layout.orbit).toBe(Math.max(168, Math.max(w, h) / 2))
  })

  it('gives the same points whatever the order of the ids', () => {
    const list = ids(12)
    const a = layoutRadar(1000, 640, list)
    const b = layoutRadar(1000, 640, [...list].reverse())
    const c = layoutRadar(1000, 640, [list[5], ...list.slice(0, 5), ...list.slice(6)])
    expect([...b.points.entries()].sort()).toEqual([...a.points.entries()].sort())
    expect([...c.points.entries()].sort()).toEqual([...a.points.entries()].sort())
  })

  it('keeps whole-pixel points inside the stage and off the centre', () => {
    const w = 1000
    const h = 640
    const layout = layoutRadar(w, h, ids(29))
    const boxW = Math.max(layout.peerSize, 84) + 12
    const boxH = layout.peerSize + 18 + 14
    for (const p of layout.points.values()) {
      expect(Number.isInteger(p.x) && Number.isInteger(p.y)).toBe(true)
      expect(Math.abs(p.x)).toBeLessThanOrEqual(w / 2 - boxW / 2)
      expect(Math.abs(p.y)).toBeLessThanOrEqual(h / 2 - boxH / 2)
      expect(Math.hypot(p.x, p.y)).toBeGreaterThan(100)
    }
  })

  it('moves two peers with clashing ids apart', () => {
    const layout = layoutRadar(900, 600, ['same-a', 'same-b', 'same-c'])
    const pts = [...layout.points.values()]
    for (let i = 0; i < pts.length; i++)
      for (let j = i + 1; j < pts.length; j++) expect(pts[i].x !== pts[j].x || pts[i].y !== pts[j].y).toBe(true)
  })
})

describe('transfer status', () => {
  it.each([
    [{ status: 'waiting', peerAlias: '小王' }, '等待 \u2068小王\u2069 收下'],
    [{ status: 'sending', peerAlias: '小王' }, '正在发给 \u2068小王\u2069'],
    [{ status: 'done', peerAlias: '小王' }, '已送达'],
    [{ status: 'rejected', peerAlias: '小王', error: '对方没有收下' }, '对方没有收下'],
    [{ status: 'cancelled', peerAlias: '小王' }, '已取消'],
    [{ status: 'cancelled', peerAlias: '小王', error: '对方取消了' }, '对方取消了'],
    [{ status: 'failed', peerAlias: '小王' }, '发送失败'],
    [{ status: 'failed', peerAlias: '小王', error: '对方正忙，稍后再发' }, '对方正忙，稍后再发'],
    [{ status: 'failed', peerAlias: '小王', error: 'upload 403 Forbidden' }, '发送失败'],
    [{ status: 'odd', peerAlias: '小王' }, '发送失败'],
  ])('outgoingStatusText(%j) = %j', (event, want) => expect(outgoingStatusText(event)).toBe(want))

  it.each([
    [{ status: 'sending' }, '发送中'],
    [{ status: 'receiving' }, '接收中'],
    [{ status: 'done' }, '已完成'],
    [{ status: 'rejected', error: 'x' }, '对方没有收下'],
    [{ status: 'cancelled' }, '已取消'],
    [{ status: 'cancelled', error: '发送方取消' }, '发送方取消'],
    [{ status: 'failed' }, '失败'],
    [{ status: 'failed', error: '写入失败' }, '写入失败'],
    [{ status: 'weird' }, 'weird'],
  ])('transferStatusText(%j) = %j', (t, want) => expect(transferStatusText(t)).toBe(want))

  it.each([
    [100_000 + 59_100, 100_000, 60],
    [100_000 + 1, 100_000, 1],
    [100_000, 100_000, 0],
    [100_000, 130_000, 0],
    [undefined, 0, 0],
  ])('secondsLeft(%j, %j) = %j', (at, now, want) => expect(secondsLeft(at, now)).toBe(want))

  it('tells active sends and incoming progress', () => {
    expect(['waiting', 'sending', 'done', 'failed', undefined].map(isOutgoingActive)).toEqual([true, true, false, false, false])
    const p = { sessionId: 's', fileId: 'f', received: 0, total: 1 }
    expect([null, { ...p, direction: 'in' }, { ...p, direction: 'out' }, { ...p, direction: '' }].map(isIncomingProgress)).toEqual([
      false,
      true,
      false,
      true,
    ])
  })
})
