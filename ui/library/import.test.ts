import { beforeEach, describe, expect, it, vi } from 'vitest'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import type { MediaDragPayload } from '@/files/drag'
import type { ImportFile, ImportProgress } from './import'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

let bridge: typeof FakeBridge
let imp: typeof import('./import')

beforeEach(async () => {
  bridge = await freshBridge()
  imp = await import('./import')
})

const MIB = 1024 * 1024

/** A file whose stream hands out the given chunks; `hold` makes the read of chunk i wait for a promise. */
function streamed(name: string, chunks: number[], hold: Record<number, Promise<void>> = {}, extra: Record<string, unknown> = {}): ImportFile {
  const size = chunks.reduce((a, b) => a + b, 0)
  return {
    name,
    size,
    ...extra,
    stream: () => {
      let i = 0
      return new ReadableStream<Uint8Array>({
        async pull(controller) {
          if (i >= chunks.length) return controller.close()
          await hold[i]
          controller.enqueue(new Uint8Array(chunks[i]).fill(65 + i))
          i += 1
        },
      })
    },
  } as unknown as ImportFile
}

function tooBig(name: string): ImportFile {
  return {
    name,
    size: 50 * MIB + 1,
    stream: () => {
      throw new Error('a skipped file is never read')
    },
  } as unknown as ImportFile
}

function imports(): Record<string, unknown>[] {
  return bridge.callsOf('library_import')
}

describe('bytesToBase64 (the one of the shell) around its 32,768-byte slices', () => {
  it.each([0, 1, 2, 3, 32_767, 32_768, 32_769, 65_535, 65_536, 65_537, 98_305])('%i bytes match Node’s Base64', async (n) => {
    const { bytesToBase64 } = await import('@/platform/base64')
    const bytes = new Uint8Array(n).map((_, i) => (i * 131 + (i >> 8)) % 256)
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'))
  })
})

describe('importLibraryFiles', () => {
  it('reports progress by file and share, skips a file over 50 MiB before reading it, and sends all four keys', async () => {
    bridge.handle('library_import', () => ({}))
    const seen: ImportProgress[] = []
    const notes = await imp.importLibraryFiles('a/b', [streamed('one.png', [2, 2]), tooBig('big.mp4'), streamed('three.txt', [3])], new AbortController().signal, (p) =>
      seen.push(p),
    )
    expect(notes).toEqual(['「big.mp4」超过 50MB'])
    expect(seen.map((p) => [p.index, p.name, +p.ratio.toFixed(4)])).toEqual([
      [0, 'one.png', 0],
      [0, 'one.png', 0.15],
      [0, 'one.png', 0.3],
      [0, 'one.png', 0.3067],
      [0, 'one.png', 0.3333],
      [1, 'big.mp4', 0.3333],
      [2, 'three.txt', 0.6667],
      [2, 'three.txt', 0.9667],
      [2, 'three.txt', 0.9733],
      [2, 'three.txt', 1],
    ])
    expect(seen.every((p) => p.total === 3)).toBe(true)
    expect(imports()).toEqual([
      { relative: 'a/b', fileName: 'one.png', bytesBase64: 'QUFCQg==', srcPath: null },
      { relative: 'a/b', fileName: 'three.txt', bytesBase64: 'QUFB', srcPath: null },
    ])
  })

  it('notes a taken name and goes on with the next file', async () => {
    bridge.handle('library_import', ({ fileName }) => {
      if (fileName === 'dup.png') throw '这里已经有同名文件'
      return {}
    })
    const notes = await imp.importLibraryFiles('', [streamed('dup.png', [1]), streamed('new.png', [1])], new AbortController().signal, () => {})
    expect(notes).toEqual(['「dup.png」这里已经有同名文件'])
    expect(imports().map((a) => a.fileName)).toEqual(['dup.png', 'new.png'])
  })

  it('cancelled while reading the second of three files keeps the first and sends nothing more', async () => {
    bridge.handle('library_import', () => ({}))
    const abort = new AbortController()
    let release!: () => void
    const held = new Promise<void>((r) => (release = r))
    const second = streamed('2.png', [4, 4], { 1: held })
    let readingSecond!: () => void
    const reachedSecond = new Promise<void>((r) => (readingSecond = r))
    const run = imp.importLibraryFiles('', [streamed('1.png', [4]), second, streamed('3.png', [4])], abort.signal, (p) => {
      if (p.index === 1 && p.ratio > 1 / 3) readingSecond()
    })
    await reachedSecond
    abort.abort()
    release()
    expect(await run).toEqual([])
    expect(imports().map((a) => a.fileName)).toEqual(['1.png'])
  })

  it('copies a file with a native path by its path, and falls back to the bytes when that fails', async () => {
    bridge.handle('library_import', ({ srcPath }) => {
      if (srcPath === '/gone/b.png') throw '源不是普通文件'
      return {}
    })
    const notes = await imp.importLibraryFiles(
      'x',
      [streamed('a.png', [1], {}, { path: ' /home/u/a.png ' }), streamed('b.png', [2], {}, { path: '/gone/b.png' }), streamed('c.png', [1], {}, { path: '  ' })],
      new AbortController().signal,
      () => {},
    )
    expect(notes).toEqual([])
    expect(imports()).toEqual([
      { relative: 'x', fileName: null, bytesBase64: null, srcPath: '/home/u/a.png' },
      { relative: 'x', fileName: null, bytesBase64: null, srcPath: '/gone/b.png' },
      { relative: 'x', fileName: 'b.png', bytesBase64: 'QUE=', srcPath: null },
      { relative: 'x', fileName: 'c.png', bytesBase64: 'QQ==', srcPath: null },
    ])
  })

  it('reads a file without a stream whole, and a failed read is that file’s note', async () => {
    bridge.handle('library_import', () => ({}))
    const whole = { name: 'w.txt', size: 2, arrayBuffer: async () => new Uint8Array([104, 105]).buffer } as unknown as ImportFile
    const broken = { name: 'r.txt', size: 2, arrayBuffer: async () => Promise.reject(new Error('无法读取')) } as unknown as ImportFile
    const notes = await imp.importLibraryFiles('', [whole, broken], new AbortController().signal, () => {})
    expect(notes).toEqual(['「r.txt」无法读取'])
    expect(imports().map((a) => a.bytesBase64)).toEqual(['aGk='])
  })
})

describe('what a dropped payload comes to', () => {
  const ROOT = '/home/u/素材'
  const big = 'x'.repeat(50 * MIB + 1)
  const cases: [string, string, MediaDragPayload, string | undefined, unknown][] = [
    ['a library entry from another folder is moved', 'b', { source: 'library', kind: 'image', name: 'p.png', path: `${ROOT}/a/p.png` }, ROOT, { do: 'move', relative: 'a/p.png', dest: 'b' }],
    ['a library entry already in the folder stays', 'a', { source: 'library', kind: 'image', name: 'p.png', path: `${ROOT}/a/p.png` }, ROOT, { do: 'nothing' }],
    ['a library entry at the root dropped on the root stays', '', { source: 'library', kind: 'text', name: 'n.md', path: `${ROOT}/n.md`, text: 'hi' }, ROOT, { do: 'nothing' }],
    ['a library folder dropped on the root is moved there', '', { source: 'library', kind: 'image', name: 'q.png', path: `${ROOT}/a/b/q.png` }, ROOT, { do: 'move', relative: 'a/b/q.png', dest: '' }],
    ['a library entry outside the current root is copied', 'a', { source: 'library', kind: 'image', name: 'p.png', path: '/elsewhere/p.png' }, ROOT, { do: 'copy', srcPath: '/elsewhere/p.png' }],
    ['a library entry while the root is unknown is copied', 'a', { source: 'library', kind: 'image', name: 'p.png', path: `${ROOT}/p.png` }, undefined, { do: 'copy', srcPath: `${ROOT}/p.png` }],
    ['a shelf picture is copied by its path', '', { source: 'shelf', kind: 'image', name: 's.png', path: '/d/shelf/s.png', itemId: 'i1' }, ROOT, { do: 'copy', srcPath: '/d/shelf/s.png' }],
    ['a generated picture is copied by its path', 'x', { source: 'history', kind: 'image', name: '历史图', path: '/d/outputs/g.png' }, ROOT, { do: 'copy', srcPath: '/d/outputs/g.png' }],
    ['plain text from outside becomes 文本.txt', '', { source: 'external', kind: 'text', name: '文本', text: '你好' }, ROOT, { do: 'text', fileName: '文本.txt', bytes: new TextEncoder().encode('你好') }],
    ['a text with a dotted name keeps it', '', { source: 'shelf', kind: 'text', name: ' 稿.md ', text: 'x' }, ROOT, { do: 'text', fileName: '稿.md', bytes: new TextEncoder().encode('x') }],
    ['a text without a name is 文本.txt', '', { source: 'chat', kind: 'text', name: '  ', text: 'x' }, ROOT, { do: 'text', fileName: '文本.txt', bytes: new TextEncoder().encode('x') }],
    ['a text over 50 MiB is refused', '', { source: 'external', kind: 'text', name: '文本', text: big }, ROOT, { do: 'fail', text: '超过 50MB' }],
    ['a picture without a path has nothing to copy', '', { source: 'chat', kind: 'image', name: 'x.png' }, ROOT, { do: 'fail', text: '没有可拷的文件' }],
  ]
  it.each(cases)('%s', (_n, folder, payload, root, want) => {
    expect(imp.dropPlanOf(folder, payload, root)).toEqual(want)
  })
})
