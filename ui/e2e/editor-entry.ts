// Test-only entry for the image editor: the harness bundles it at test time and injects
// it into the served page, where it draws test pictures and compares the editor's
// exports with their sources through the browser's own decoder.
import { canvasOf, pixelAt } from './pictures'

async function pixelsOf(b64: string, mime: string): Promise<ImageData> {
  const ctx = await canvasOf(b64, mime)
  return ctx.getImageData(0, 0, ctx.canvas.width, ctx.canvas.height)
}

/**
 * A w × h picture whose every pixel differs from its neighbours, so that a region taken
 * one pixel off shows: red counts x, green counts y, blue mixes both.
 */
function patternImage(w: number, h: number, mime: string): string {
  const canvas = document.createElement('canvas')
  canvas.width = w
  canvas.height = h
  const ctx = canvas.getContext('2d') as CanvasRenderingContext2D
  const data = ctx.createImageData(w, h)
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4
      data.data[i] = (x * 7) % 256
      data.data[i + 1] = (y * 11) % 256
      data.data[i + 2] = (x * 3 + y * 5) % 256
      data.data[i + 3] = 255
    }
  }
  ctx.putImageData(data, 0, 0)
  const url = canvas.toDataURL(mime, 0.95)
  return url.slice(url.indexOf(',') + 1)
}

/**
 * Compares picture b with the region of picture a that starts at ax, ay and has b's
 * size: the largest channel difference, and how many pixels differ by more than `tolerance`.
 */
async function regionDiff(
  a: { b64: string; mime: string },
  b: { b64: string; mime: string },
  ax: number,
  ay: number,
  tolerance = 0,
): Promise<{ size: [number, number]; max: number; differing: number }> {
  const pa = await pixelsOf(a.b64, a.mime)
  const pb = await pixelsOf(b.b64, b.mime)
  let max = 0
  let differing = 0
  for (let y = 0; y < pb.height; y++) {
    for (let x = 0; x < pb.width; x++) {
      const sx = x + ax
      const sy = y + ay
      const j = (y * pb.width + x) * 4
      let d = 255
      if (sx < pa.width && sy < pa.height) {
        const i = (sy * pa.width + sx) * 4
        d = Math.max(Math.abs(pa.data[i] - pb.data[j]), Math.abs(pa.data[i + 1] - pb.data[j + 1]), Math.abs(pa.data[i + 2] - pb.data[j + 2]))
      }
      max = Math.max(max, d)
      if (d > tolerance) differing += 1
    }
  }
  return { size: [pb.width, pb.height], max, differing }
}

/** The largest channel difference of two pictures of one size inside a box. */
async function boxDiff(
  a: { b64: string; mime: string },
  b: { b64: string; mime: string },
  box: { x: number; y: number; width: number; height: number },
): Promise<number> {
  const pa = await pixelsOf(a.b64, a.mime)
  const pb = await pixelsOf(b.b64, b.mime)
  if (pa.width !== pb.width || pa.height !== pb.height) return 255
  let max = 0
  for (let y = box.y; y < Math.min(pa.height, box.y + box.height); y++) {
    for (let x = box.x; x < Math.min(pa.width, box.x + box.width); x++) {
      const i = (y * pa.width + x) * 4
      for (let c = 0; c < 3; c++) max = Math.max(max, Math.abs(pa.data[i + c] - pb.data[i + c]))
    }
  }
  return max
}

const api = { patternImage, regionDiff, boxDiff, pixelAt }

export type EditorE2eApi = typeof api

declare global {
  interface Window {
    __editor: EditorE2eApi
  }
}

window.__editor = api
