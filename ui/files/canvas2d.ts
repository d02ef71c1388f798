// Two picture helpers of the canvas engine and the robots' images: a local file decoded
// for drawing, and a drawing surface of a given size.
import { assetUrl } from './asset'
import { loadImage, newCanvas } from './image'
import { canvas2dTexts } from './texts'

/** Decodes a local file through its asset URL, in CORS mode so that canvases drawn from it can be exported. */
export async function loadLocalImage(path: string): Promise<HTMLImageElement> {
  const src = assetUrl(path)
  if (!src) throw canvas2dTexts.imageUnloadable
  try {
    return await loadImage(src, 'anonymous')
  } catch {
    throw canvas2dTexts.imageUnloadable
  }
}

export interface Canvas2d {
  canvas: HTMLCanvasElement
  ctx: CanvasRenderingContext2D
}

/** A canvas of whole pixels, at least 1 × 1, with its 2-D context; throws "画布不可用" without one. */
export function createCanvas2d(width: number, height: number): Canvas2d {
  const w = Math.max(1, Math.round(width) || 1)
  const h = Math.max(1, Math.round(height) || 1)
  const canvas = newCanvas(w, h)
  let ctx: CanvasRenderingContext2D | null = null
  try {
    ctx = canvas.getContext('2d')
  } catch {
    ctx = null
  }
  if (!ctx) throw canvas2dTexts.noCanvas
  return { canvas, ctx }
}
