// The account avatar that peers of this product fetch: a square JPEG cut from the middle
// of the picture the user chose.
import { createCanvas2d, type Canvas2d } from '@/canvas/engine/image'
import { canvasBytes, loadImage, naturalSize } from '@/files/image'
import { bytesToBase64 } from '@/shell/base64'
import { avatarTexts } from './texts'

export const AVATAR_SIZE = 256
export const AVATAR_QUALITY = 0.86
export const AVATAR_MAX_BYTES = 400_000

/** The base64 of a size × size JPEG of the largest centred square of the picture. */
export async function makeAvatarJpeg(file: Blob, size = AVATAR_SIZE): Promise<string> {
  const url = URL.createObjectURL(file)
  let img: HTMLImageElement
  try {
    img = await loadImage(url)
  } catch {
    throw avatarTexts.unreadable
  } finally {
    URL.revokeObjectURL(url)
  }
  const { width, height } = naturalSize(img)
  if (!(width > 0 && height > 0)) throw avatarTexts.unreadable
  const side = Math.min(width, height)
  let surface: Canvas2d
  try {
    surface = createCanvas2d(size, size)
  } catch {
    throw avatarTexts.noCanvas
  }
  const { canvas, ctx } = surface
  ctx.drawImage(img, (width - side) / 2, (height - side) / 2, side, side, 0, 0, size, size)
  const bytes = await canvasBytes(canvas, 'image/jpeg', AVATAR_QUALITY)
  if (!bytes) throw avatarTexts.encodeFailed
  if (bytes.length > AVATAR_MAX_BYTES) throw avatarTexts.tooLarge
  return bytesToBase64(bytes)
}
