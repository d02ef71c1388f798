import { describe, expect, it } from 'vitest'
import { extensionOfPath, fileKindOf, fileKindOfFile, makeId } from './media'
import { imageFilesOf, isGridFilePath, mergeUploadedMedia, orphanGridFiles, promptableFilesOf, gridFilePathsOf } from './upload-cells'

describe('file kinds', () => {
  it.each([
    [{ name: 'a.PNG' }, 'image'],
    [{ name: 'notes.txt', mimeType: 'application/octet-stream' }, 'text'],
    [{ name: 'x.heic' }, 'other'],
    [{ name: 'clip.bin', mimeType: 'video/mp4' }, 'video'],
    [{ name: 'data', mimeType: 'application/json' }, 'text'],
    [{ name: 'page.html', mimeType: 'TEXT/HTML' }, 'text'],
    [{ name: 'movie.M4V', mimeType: '' }, 'video'],
    [{ name: 'photo.jpg', mimeType: 'application/pdf' }, 'image'],
    [{ name: 'archive.tar.gz' }, 'other'],
    [{ name: 'noext' }, 'other'],
  ])('%o is %s', (file, kind) => {
    expect(fileKindOf(file)).toBe(kind)
  })

  it('reads a picked file by its type and name', () => {
    expect(fileKindOfFile({ name: 'shot', type: 'image/webp' })).toBe('image')
    expect(fileKindOfFile({ name: 'table.TSV', type: '' })).toBe('text')
  })

  it.each([
    ['/a/b/photo.JPEG', 'jpeg'],
    ['C:\\pics\\cat.Png', 'png'],
    ['/dir.with.dots/file', ''],
    ['archive.tar.gz', 'gz'],
    ['/a/.env', 'env'],
    ['', ''],
  ])('extensionOfPath(%s) is "%s"', (path, ext) => {
    expect(extensionOfPath(path)).toBe(ext)
  })

  it('makeId joins the prefix, the time and six random digits', () => {
    const id = makeId('kit')
    const parts = id.split('-')
    expect(parts).toHaveLength(3)
    expect(parts[0]).toBe('kit')
    expect(Math.abs(parseInt(parts[1], 36) - Date.now())).toBeLessThan(60_000)
    expect(parts[2]).toMatch(/^[0-9a-z]{1,6}$/)
    expect(makeId('kit')).not.toBe(id)
  })
})

const file = (name: string, extra: Partial<{ path: string; text: string; mimeType: string }> = {}) => ({
  name,
  path: extra.path ?? `/data/grid-files/${name}`,
  mimeType: extra.mimeType ?? '',
  ...(extra.text !== undefined ? { text: extra.text } : {}),
})

describe('upload cells', () => {
  const note = file('note.txt', { text: 'hi' })
  const pic = file('pic.png')
  const x = file('x.png')
  const y = file('y.png')

  it.each([
    ['image-upload-single', [note, pic], [x, y], [x]],
    ['file-upload-single', [note, pic], [x, y], [note, x]],
    ['image-upload-multi', [note, pic], [x, y], [note, x, y]],
    ['file-upload-multi', [pic, note], [x, y], [note, x, y]],
    ['video-upload-single', [note, pic], [x, y], [note, pic]],
    ['output-image', [pic], [x], [pic]],
  ])('%s merges an upload', (key, current, added, want) => {
    expect(mergeUploadedMedia(key, current, added)).toEqual(want)
  })

  it('counts images, and files that carry a text, as promptable', () => {
    const empty = file('empty.txt', { text: '' })
    expect(imageFilesOf([note, pic, empty])).toEqual([pic])
    expect(promptableFilesOf([note, pic, empty, file('a.pdf')])).toEqual([note, pic])
  })

  it.each([
    ['/data/grid-files/a.png', true],
    ['C:\\Data\\Grid-Files\\a.png', true],
    ['/data/grid-files', false],
    ['/data/grid-files-old/a.png', false],
    ['/data/outputs/grid-files.png', false],
  ])('isGridFilePath(%s) is %s', (path, want) => {
    expect(isGridFilePath(path)).toBe(want)
  })

  it('finds the grid files no input cell keeps, once each, in first-seen order', () => {
    const cells = [
      { moduleKey: 'image-upload-multi', mediaFiles: [file('b.png'), file('a.png', { path: ' /data/grid-files/a.png ' })] },
      { moduleKey: 'output-image', mediaFiles: [file('out.png')] },
      { moduleKey: 'file-upload-multi', mediaFiles: [file('a.png'), file('c.txt'), file('o.png', { path: '/data/outputs/o.png' })] },
      { moduleKey: 'text' },
    ]
    expect([...gridFilePathsOf(cells)]).toEqual(['/data/grid-files/b.png', '/data/grid-files/a.png', '/data/grid-files/c.txt'])
    expect(orphanGridFiles(cells, new Set(['/data/grid-files/a.png']))).toEqual(['/data/grid-files/b.png', '/data/grid-files/c.txt'])
  })
})
