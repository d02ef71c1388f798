// Pictures for the test entries: drawn in the page, and read back with the browser's
// own decoder.
import { base64ToBytes } from '@/platform/base64'

export async function canvasOf(b64: string, mime: string): Promise<CanvasRenderingContext2D> {
  const bitmap = await createImageBitmap(new Blob([base64ToBytes(b64).slice().buffer], { type: mime }))
  const canvas = document.createElement('canvas')
  canvas.width = bitmap.width
  canvas.height = bitmap.height
  const ctx = canvas.getContext('2d', { willReadFrequently: true }) as CanvasRenderingContext2D
  ctx.drawImage(bitmap, 0, 0)
  return ctx
}

/** A w × h picture of four coloured quarters and a grey ramp, as base64 of `mime`. */
export function makeImage(w: number, h: number, mime: string): string {
  const canvas = document.createElement('canvas')
  canvas.width = w
  canvas.height = h
  const ctx = canvas.getContext('2d') as CanvasRenderingContext2D
  const colours = ['#c0392b', '#27ae60', '#2980b9', '#8e44ad']
  colours.forEach((c, i) => {
    ctx.fillStyle = c
    ctx.fillRect((i % 2) * (w / 2), Math.floor(i / 2) * (h / 2), w / 2, h / 2)
  })
  const ramp = ctx.createLinearGradient(0, 0, w, 0)
  ramp.addColorStop(0, 'rgba(0,0,0,0.3)')
  ramp.addColorStop(1, 'rgba(255,255,255,0.3)')
  ctx.fillStyle = ramp
  ctx.fillRect(0, 0, w, h)
  const url = canvas.toDataURL(mime, 0.9)
  return url.slice(url.indexOf(',') + 1)
}

/** The colour of one pixel as [r, g, b, a]. */
export async function pixelAt(b64: string, mime: string, x: number, y: number): Promise<number[]> {
  const ctx = await canvasOf(b64, mime)
  return [...ctx.getImageData(x, y, 1, 1).data]
}

export async function sizeOf(b64: string, mime: string): Promise<[number, number]> {
  const ctx = await canvasOf(b64, mime)
  return [ctx.canvas.width, ctx.canvas.height]
}
