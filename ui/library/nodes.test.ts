import { describe, expect, it } from 'vitest'
import {
  breadcrumbsOf,
  clampMenu,
  favoritesFirst,
  libraryErrorText,
  menuAnchorOfButton,
  metaText,
  mimeOfEntry,
  relativeInLibrary,
  sortLibraryNodes,
  splitResults,
} from './nodes'
import type { LibraryNode } from './types'

function node(relative: string, kind: LibraryNode['kind'] = 'folder', extra: Partial<LibraryNode> = {}): LibraryNode {
  const name = relative.slice(relative.lastIndexOf('/') + 1)
  return { name, relative, path: `/lib/${relative}`, kind, bytes: 0, modifiedAt: 0, ...extra }
}

const names = (nodes: LibraryNode[]) => nodes.map((n) => n.relative)

describe('sortLibraryNodes', () => {
  it('puts favourites first: b and c/d as favourites order the folders a, b, c as b, a, c', () => {
    expect(names(sortLibraryNodes([node('a'), node('b'), node('c')], ['b', 'c/d']))).toEqual(['b', 'a', 'c'])
    expect(names(sortLibraryNodes([node('c/a'), node('c/d'), node('c/b')], ['b', 'c/d']))).toEqual(['c/d', 'c/a', 'c/b'])
  })

  it('orders names by the Chinese collation, not by code point, and keeps ties in their order', () => {
    const sorted = sortLibraryNodes([node('b'), node('B'), node('a'), node('x/a', 'image'), node('10'), node('2')])
    // Code-point order would put "B" before "a" and "b".
    expect(sorted.map((n) => n.name).indexOf('B')).toBeGreaterThan(sorted.map((n) => n.name).indexOf('a'))
    // Equal names keep the order given: a then x/a.
    expect(names(sorted.filter((n) => n.name === 'a'))).toEqual(['a', 'x/a'])
    const zh = sortLibraryNodes([node('图片'), node('阿里'), node('文档')])
    expect(zh.map((n) => n.name)).toEqual(['阿里', '图片', '文档'])
  })

  it('returns a new array and leaves its input alone', () => {
    const input = [node('b'), node('a')]
    const out = sortLibraryNodes(input)
    expect(out).not.toBe(input)
    expect(names(input)).toEqual(['b', 'a'])
  })
})

describe('favoritesFirst', () => {
  // Ordered as the core orders a folder's files with the favourites `before`.
  const files = ['照片.png', '阿姨.txt', 'Zebra.png', 'apple.txt', '安装.md', 'b10.png', 'b2.png', '中文.txt'].map((n) =>
    node(`d/${n}`, 'image'),
  )
  const coreOrder = (before: string[]) => sortLibraryNodes(files, before)

  it.each([
    { case: 'nothing changed', before: ['d/b2.png'], now: ['d/b2.png'] },
    { case: 'a new star', before: [], now: ['d/b10.png'] },
    { case: 'a star taken away', before: ['d/安装.md', 'd/Zebra.png'], now: ['d/Zebra.png'] },
    { case: 'stars taken and given', before: ['d/照片.png', 'd/apple.txt'], now: ['d/中文.txt', 'd/apple.txt', 'd/阿姨.txt'] },
    { case: 'every star taken away', before: files.map((f) => f.relative), now: [] },
    { case: 'stars elsewhere only', before: ['x/a.png'], now: ['y/b.png'] },
  ])('orders as sortLibraryNodes does after $case', ({ before, now }) => {
    const group = coreOrder(before)
    const out = favoritesFirst(group, new Set(before), new Set(now))
    expect(names([...out])).toEqual(names(sortLibraryNodes(files, now)))
  })

  it('answers the group itself when none of its stars changed, and leaves it alone otherwise', () => {
    const group = coreOrder(['d/b2.png'])
    expect(favoritesFirst(group, new Set(['d/b2.png', 'x/a']), new Set(['d/b2.png', 'y/b']))).toBe(group)
    const copy = [...group]
    favoritesFirst(group, new Set(['d/b2.png']), new Set())
    expect(group).toEqual(copy)
  })
})

describe('relativeInLibrary', () => {
  it.each([
    ['/home/u/素材', '/home/u/素材', ''],
    ['/home/u/素材/', '/home/u/素材', ''],
    ['/home/u/素材', '/home/u/素材/a/b.png', 'a/b.png'],
    ['/Home/U/Lib', '/home/u/lib/Photos/X.PNG', 'Photos/X.PNG'],
    ['C:\\Users\\u\\Lib', 'c:\\users\\u\\lib\\a\\b.txt', 'a/b.txt'],
    ['/home/u/lib', '/home/u/library/a.png', undefined],
    ['/home/u/lib', '/home/u/li', undefined],
    ['/home/u/lib', '/other/a.png', undefined],
    ['/home/u/İlib', '/home/u/İlib/a.png', 'a.png'],
  ])('root %s, path %s → %s', (root, path, want) => {
    expect(relativeInLibrary(root, path)).toBe(want)
  })
})

describe('the MIME type of a dragged entry', () => {
  it.each([
    ['image', 'a.png', 'image/png'],
    ['image', 'a.JPG', 'image/jpeg'],
    ['image', 'a.jpeg', 'image/jpeg'],
    ['image', 'x.tar.webp', 'image/webp'],
    ['image', 'a.', 'image/png'],
    ['image', '.avif', 'image/avif'],
    ['video', 'clip.MOV', 'video/mov'],
    ['video', 'clip.', 'video/mp4'],
    ['text', 'notes.md', 'text/plain'],
    ['other', 'a.zip', ''],
    ['folder', 'a.png', ''],
  ])('%s %s → %s', (kind, name, want) => {
    expect(mimeOfEntry(kind, name)).toBe(want)
  })
})

describe('the context menu', () => {
  const win = { width: 1280, height: 820 }
  it.each([
    ['a right click in the middle stays where it is', { x: 400, y: 300 }, false, { x: 400, y: 300 }],
    ['near the bottom right corner it stays 8 px inside', { x: 1270, y: 815 }, false, { x: 1280 - 176 - 8, y: 820 - 148 - 8 }],
    ['an entry outside the open folder has a taller menu', { x: 1270, y: 815 }, true, { x: 1096, y: 820 - 180 - 8 }],
    ['at the top left it keeps 8 px too', { x: -20, y: 2 }, false, { x: 8, y: 8 }],
  ])('%s', (_n, at, outside, want) => {
    expect(clampMenu(at, win, outside)).toEqual(want)
  })

  it('keeps 8 px even in a window smaller than the menu', () => {
    expect(clampMenu({ x: 50, y: 50 }, { width: 100, height: 100 }, true)).toEqual({ x: 8, y: 8 })
  })

  it('opens from "更多" at the button’s right edge less the menu width, 4 px below', () => {
    expect(menuAnchorOfButton({ right: 900, bottom: 240 })).toEqual({ x: 724, y: 244 })
  })
})

describe('splitResults', () => {
  const results = [
    node('b.txt', 'text'),
    node('x/a.png', 'image'),
    node('x', 'folder'),
    node('x/y', 'folder'),
    node('x/y/c.png', 'image'),
    node('a.png', 'image'),
  ]

  it('groups by the open folder, folders first, each part in listing order', () => {
    const { here, elsewhere } = splitResults(results, 'x', [], false)
    expect(names(here)).toEqual(['x/y', 'x/a.png'])
    expect(names(elsewhere)).toEqual(['x', 'a.png', 'b.txt', 'x/y/c.png'])
  })

  it('at the root the entries without a folder are here; favourites lead their part', () => {
    const { here, elsewhere } = splitResults(results, '', ['b.txt'], false)
    expect(names(here)).toEqual(['x', 'b.txt', 'a.png'])
    expect(names(elsewhere)).toEqual(['x/y', 'x/a.png', 'x/y/c.png'])
  })

  it('with favourites only, only favourites are shown', () => {
    const { here, elsewhere } = splitResults(results, 'x', ['x/a.png', 'x/y/c.png'], true)
    expect(names(here)).toEqual(['x/a.png'])
    expect(names(elsewhere)).toEqual(['x/y/c.png'])
  })
})

describe('texts of entries and failures', () => {
  it('leaves out a time of 0, and names the folder or "素材" with showPath', () => {
    expect(metaText(node('a/b.png', 'image'), false)).toBe('图片')
    expect(metaText(node('b.png', 'image'), true)).toBe('图片 · 素材')
    expect(metaText(node('a/b/c.zip', 'other'), true)).toBe('文件 · a/b')
    const dated = metaText(node('a.md', 'text', { modifiedAt: new Date(2024, 2, 5, 9, 7).getTime() }), false)
    expect(dated).toMatch(/^文本 · 3\/5.*09:07$/)
  })

  it('builds one crumb per segment after "素材"', () => {
    expect(breadcrumbsOf('')).toEqual([{ label: '素材', relative: '' }])
    expect(breadcrumbsOf('a/b')).toEqual([
      { label: '素材', relative: '' },
      { label: 'a', relative: 'a' },
      { label: 'b', relative: 'a/b' },
    ])
  })

  it.each([
    ['a text', '这里已经有同名文件', '这里已经有同名文件'],
    ['a blank text', '  ', '没有完成'],
    ['an error', new Error('坏了'), '坏了'],
    ['an error without a message', new Error(''), '没有完成'],
    ['an object with a message', { message: '不行' }, '不行'],
    ['an object without one', { code: 3 }, '没有完成'],
    ['nothing', undefined, '没有完成'],
  ])('the error text of %s', (_n, e, want) => {
    expect(libraryErrorText(e)).toBe(want)
  })
})
