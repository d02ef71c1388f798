// Test-only entry for the robot image preparation: the harness bundles it at test time
// and injects it into the served page, where it draws input pictures and runs the
// fitting on the page's own decoder and canvas.
// Modules without components only: the bundler here has no Vue plugin.
import { fitWebhookImages, removeTempFiles, webhookImageRules } from '@/webhooks/images'
import { pixelAt, sizeOf } from './pictures'

function encoded(canvas: HTMLCanvasElement, mime: string): string {
  const url = canvas.toDataURL(mime, 0.9)
  if (!url.startsWith(`data:${mime}`)) throw new Error(`this browser cannot encode ${mime}`)
  return url.slice(url.indexOf(',') + 1)
}

function canvas2d(w: number, h: number): [HTMLCanvasElement, CanvasRenderingContext2D] {
  const canvas = document.createElement('canvas')
  canvas.width = w
  canvas.height = h
  return [canvas, canvas.getContext('2d') as CanvasRenderingContext2D]
}

/** Opaque random pixels: a PNG of about three bytes per pixel. */
function noiseImage(w: number, h: number, mime: string): string {
  const [canvas, ctx] = canvas2d(w, h)
  const data = ctx.createImageData(w, h)
  const px = data.data
  for (let i = 0; i < px.length; i += 4) {
    px[i] = (Math.random() * 256) | 0
    px[i + 1] = (Math.random() * 256) | 0
    px[i + 2] = (Math.random() * 256) | 0
    px[i + 3] = 255
  }
  ctx.putImageData(data, 0, 0)
  return encoded(canvas, mime)
}

/** One colour all over, or only its right half with the left half clear. */
function solidImage(w: number, h: number, colour: string, mime: string, clearLeft = false): string {
  const [canvas, ctx] = canvas2d(w, h)
  ctx.fillStyle = colour
  ctx.fillRect(clearLeft ? w / 2 : 0, 0, clearLeft ? w / 2 : w, h)
  return encoded(canvas, mime)
}

const api = { fitWebhookImages, removeTempFiles, webhookImageRules, noiseImage, solidImage, pixelAt, sizeOf }

export type WebhooksE2eApi = typeof api

declare global {
  interface Window {
    __webhooks: WebhooksE2eApi
  }
}

window.__webhooks = api
