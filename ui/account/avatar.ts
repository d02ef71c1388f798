// The circular avatar's letter and the avatar picture: a centred square JPEG that peers
// fetch from this device, so it stays small.
import { canvasBytes, loadImage, naturalSize, newCanvas } from '@/files/image'
import { bytesToBase64 } from '@/platform/base64'
import { EMPTY_AVATAR_LETTER, avatarTexts } from './texts'

export const AVATAR_SIZE = 256
export const AVATAR_QUALITY = 0.86
export const AVATAR_MAX_BYTES = 400_000

// Format characters (bidi marks, zero-width joiners) count as blank for the initial: a
// name of right-to-left marks alone would otherwise show an empty circle.
const FORMAT_CHARS = /\p{Cf}/gu

/** The first visible code point of the trimmed text, or the fallback. */
export function avatarInitial(text: string | null | undefined, fallback: string = EMPTY_AVATAR_LETTER): string {
  const first = [...(text ?? '').replace(FORMAT_CHARS, '').trim()][0]
  return first ?? fallback
}

/** The largest centred square of a w × h picture. */
export function centreSquare(width: number, height: number): { x: number; y: number; side: number } {
  const side = Math.min(width, height)
  return { x: (width - side) / 2, y: (height - side) / 2, side }
}

/** The base64 of the avatar JPEG made from a chosen picture; rejects with the text that says why not. */
export async function makeAvatarJpeg(file: Blob, size = AVATAR_SIZE): Promise<string> {
  const url = URL.createObjectURL(file)
  let img: HTMLImageElement
  try {
    img = await loadImage(url)
  } catch {
    throw new Error(avatarTexts.unreadable)
  } finally {
    URL.revokeObjectURL(url)
  }
  const { width, height } = naturalSize(img)
  if (width < 1 || height < 1) throw new Error(avatarTexts.unreadable)
  const canvas = newCanvas(size, size)
  const ctx = canvas.getContext('2d')
  if (!ctx) throw new Error(avatarTexts.cannotDraw)
  const sq = centreSquare(width, height)
  ctx.drawImage(img, sq.x, sq.y, sq.side, sq.side, 0, 0, size, size)
  const bytes = await canvasBytes(canvas, 'image/jpeg', AVATAR_QUALITY)
  if (!bytes) throw new Error(avatarTexts.cannotEncode)
  if (bytes.length > AVATAR_MAX_BYTES) throw new Error(avatarTexts.tooLarge)
  return bytesToBase64(bytes)
}
