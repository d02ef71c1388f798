// Test-only entry for the file and media layer: the harness bundles it at test time and
// injects it into the served page, where it draws test pictures and compares pixels
// with the browser's own decoder.
import { invoke } from '@/platform/bridge'
import { base64ToBytes, bytesToBase64 } from '@/platform/base64'
// Modules without components only: the bundler here has no Vue plugin.
import { rotateToPng } from '@/files/export'
import { saveGeneratedImage, setAiWatermarkEnabled } from '@/files/saver'
import { markPlacement, watermarkFont, WATERMARK_TEXT } from '@/files/watermark'
import { canvasOf, makeImage, pixelAt, sizeOf } from './pictures'

/** A generous box around where the mark is drawn on a w × h picture, shadow included. */
async function markBox(w: number, h: number) {
  await document.fonts.load(`600 16px "Noto Sans SC Variable"`, WATERMARK_TEXT)
  const ctx = document.createElement('canvas').getContext('2d') as CanvasRenderingContext2D
  const size = markPlacement(w, h, 0).fontSize
  ctx.font = watermarkFont(size)
  const p = markPlacement(w, h, ctx.measureText(WATERMARK_TEXT).width)
  const pad = p.shadowBlur * 2 + 3
  const half = Math.max(p.sparkle, p.fontSize)
  return {
    left: Math.floor(p.sx - p.sparkle - pad),
    right: Math.ceil(w - p.margin + pad),
    top: Math.floor(p.y - half - pad),
    bottom: Math.ceil(p.y + half + pad),
    textEnd: w - p.margin,
    centreY: p.y,
  }
}

/** Pixel differences of two pictures inside and outside a box. */
async function diffImages(
  a: { b64: string; mime: string },
  b: { b64: string; mime: string },
  box: { left: number; right: number; top: number; bottom: number },
) {
  const ca = await canvasOf(a.b64, a.mime)
  const cb = await canvasOf(b.b64, b.mime)
  const w = ca.canvas.width
  const h = ca.canvas.height
  if (cb.canvas.width !== w || cb.canvas.height !== h) return { sameSize: false, outsideMax: -1, outsideMean: -1, insideChanged: 0 }
  const da = ca.getImageData(0, 0, w, h).data
  const db = cb.getImageData(0, 0, w, h).data
  let outsideMax = 0
  let outsideSum = 0
  let outsideCount = 0
  let insideChanged = 0
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4
      const d = Math.max(Math.abs(da[i] - db[i]), Math.abs(da[i + 1] - db[i + 1]), Math.abs(da[i + 2] - db[i + 2]))
      const inside = x >= box.left && x < box.right && y >= box.top && y < box.bottom
      if (inside) {
        if (d > 40) insideChanged += 1
      } else {
        outsideMax = Math.max(outsideMax, d)
        outsideSum += d
        outsideCount += 1
      }
    }
  }
  return { sameSize: true, outsideMax, outsideMean: outsideSum / Math.max(1, outsideCount), insideChanged }
}

const api = {
  invoke,
  saveGeneratedImage,
  setAiWatermarkEnabled,
  rotateToPng: async (b64: string, mime: string, rotation: number) => bytesToBase64(await rotateToPng(base64ToBytes(b64), mime, rotation)),
  makeImage,
  markBox,
  diffImages,
  pixelAt,
  sizeOf,
}

export type FilesE2eApi = typeof api

declare global {
  interface Window {
    __files: FilesE2eApi
  }
}

window.__files = api
