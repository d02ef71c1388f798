import { beforeEach, describe, expect, it, vi } from 'vitest'
import { makeAvatarJpeg } from './avatar'

// jsdom neither decodes pictures nor draws: the picture helpers are stood in for here.
const fake = vi.hoisted(() => ({
  picture: { width: 400, height: 300 } as { width: number; height: number } | null,
  context: true,
  bytes: 1000 as number | null,
  draws: [] as unknown[][],
  encodings: [] as unknown[][],
}))

vi.mock('@/files/image', () => ({
  loadImage: async () => {
    if (!fake.picture) throw new Error('decode')
    return { naturalWidth: fake.picture.width, naturalHeight: fake.picture.height }
  },
  naturalSize: (img: { naturalWidth: number; naturalHeight: number }) => ({ width: img.naturalWidth, height: img.naturalHeight }),
  newCanvas: (width: number, height: number) => ({
    width,
    height,
    getContext: () => (fake.context ? { drawImage: (...args: unknown[]) => fake.draws.push(args) } : null),
  }),
  canvasBytes: async (...args: unknown[]) => {
    fake.encodings.push(args.slice(1))
    return fake.bytes === null ? null : new Uint8Array(fake.bytes).fill(0xff)
  },
}))

beforeEach(() => {
  Object.assign(fake, { picture: { width: 400, height: 300 }, context: true, bytes: 1000, draws: [], encodings: [] })
  URL.createObjectURL = () => 'blob:x'
  URL.revokeObjectURL = () => {}
})

describe('makeAvatarJpeg', () => {
  it.each([
    [{ width: 400, height: 300 }, [50, 0, 300, 300]],
    [{ width: 300, height: 500 }, [0, 100, 300, 300]],
    [{ width: 64, height: 64 }, [0, 0, 64, 64]],
  ])('cuts the centred square of %j into 256 × 256 at quality 0.86', async (picture, crop) => {
    fake.picture = picture
    const b64 = await makeAvatarJpeg(new Blob(['x']))
    expect(fake.draws[0].slice(1)).toEqual([...crop, 0, 0, 256, 256])
    expect(fake.encodings).toEqual([['image/jpeg', 0.86]])
    expect(atob(b64).length).toBe(1000)
  })

  it.each([
    ['a file that is no picture', () => (fake.picture = null), '无法读取图片'],
    ['no drawing context', () => (fake.context = false), '无法处理图片'],
    ['a failed encoding', () => (fake.bytes = null), '无法生成头像'],
    ['a JPEG over 400,000 bytes', () => (fake.bytes = 400_001), '头像太大'],
  ])('fails for %s', async (_name, arrange, message) => {
    arrange()
    await expect(makeAvatarJpeg(new Blob(['x']))).rejects.toThrow(message)
  })

  it('takes a JPEG of exactly 400,000 bytes', async () => {
    fake.bytes = 400_000
    await expect(makeAvatarJpeg(new Blob(['x']))).resolves.toBeTypeOf('string')
  })
})
