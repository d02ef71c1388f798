import { describe, expect, it } from 'vitest'
import { editedFileName, editorDisplayName, editorFormatOf, exportMatches, overwriteBlockReason } from './format'

describe('editorFormatOf', () => {
  const JPEG = { ext: 'jpg', mime: 'image/jpeg', quality: 0.92 }
  const WEBP = { ext: 'webp', mime: 'image/webp', quality: 0.92 }
  const PNG = { ext: 'png', mime: 'image/png' }
  it.each([
    ['/d/outputs/a.JPG', '', JPEG],
    ['/d/b.jpeg', '', JPEG],
    ['/d/c.webp', '', WEBP],
    ['/d/d.gif', '', PNG],
    ['/d/.png', '', PNG],
    ['/d/e.', '', PNG],
    ['/d/f.png', 'f.jpg', PNG],
    ['', 'shot.jpg', JPEG],
    ['', 'data:image/jpeg;base64,/9j/4AAQ.jpg', PNG],
    ['', '图片', PNG],
  ])('path %j, name %j', (path, name, want) => {
    expect(editorFormatOf(path, name)).toEqual(want)
  })
})

describe('overwriteBlockReason', () => {
  it.each([
    ['no path, even for a GIF', { path: '', fromOriginal: false }, '这张图没有本机文件，只能另存'],
    ['a GIF read from elsewhere', { path: '/d/a.gif', fromOriginal: false }, '这种格式不能覆盖，只能另存'],
    ['a name with a leading dot only', { path: '/d/.png', fromOriginal: true }, '这种格式不能覆盖，只能另存'],
    ['a PNG not read from its file', { path: '/d/a.png', fromOriginal: false }, '没读到原文件，只能另存'],
    ['a PNG read from its file', { path: '/d/a.PNG', fromOriginal: true }, ''],
    ['a JPEG read from its file', { path: '/d/a.jpeg', fromOriginal: true }, ''],
  ])('%s', (_n, source, want) => {
    expect(overwriteBlockReason(source)).toBe(want)
  })
})

describe('names', () => {
  it.each([
    [{ fileName: '  cat.png ', path: '/d/x.png' }, 'cat.png'],
    [{ fileName: '', path: '/d/outputs/gen-1.jpg' }, 'gen-1.jpg'],
    [{ fileName: ' ', path: '' }, '图片'],
  ])('display name of %o is %s', (source, name) => {
    expect(editorDisplayName(source)).toBe(name)
  })

  const at = new Date(2025, 0, 2, 3, 4, 5)
  it.each([
    ['cat.png', 'png', 'cat-编辑-20250102-030405.png'],
    ['a\\b/c:d*e?f"g<h>i|j.JPG', 'jpg', 'a_b_c_d_e_f_g_h_i_j-编辑-20250102-030405.jpg'],
    ['data:image/png;base64,iVBORw0KGgo=', 'png', '图片-编辑-20250102-030405.png'],
    ['notes', 'webp', 'notes-编辑-20250102-030405.webp'],
    ['   ', 'png', '图片-编辑-20250102-030405.png'],
  ])('the copy of %j as %s', (name, ext, want) => {
    expect(editedFileName(name, ext, at)).toBe(want)
  })

  it('pads the time of a late evening', () => {
    expect(editedFileName('x.png', 'png', new Date(2024, 11, 31, 23, 59, 9))).toBe('x-编辑-20241231-235909.png')
  })
})

describe('exportMatches', () => {
  it('refuses an export of another type, as a web view without WebP gives PNG', () => {
    const webp = { ext: 'webp', mime: 'image/webp', quality: 0.92 } as const
    expect(exportMatches('data:image/png;base64,iVBOR', webp)).toBe(false)
    expect(exportMatches('data:image/webp;base64,UklGR', webp)).toBe(true)
  })
})
