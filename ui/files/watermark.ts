// The AI mark: a four-pointed sparkle and the product name, white, in the bottom right
// corner, drawn into the pixels of every generated image while the setting is on.
import { PRODUCT_NAME } from '@/platform/texts'
import { loadImage, naturalSize, newCanvas } from './image'
import { saverTexts } from './texts'

export const WATERMARK_TEXT = PRODUCT_NAME
export const WATERMARK_FILL = 'rgba(255, 255, 255, 0.78)'
export const WATERMARK_SHADOW = 'rgba(0, 0, 0, 0.35)'
export const WATERMARK_FONT_FAMILIES = '"SF Pro Text", "Segoe UI", "Noto Sans SC Variable", "Noto Sans SC Variable Uncommon", "Noto Sans SC Variable Rare", "Noto Sans SC", system-ui, sans-serif'
/** Smaller pictures (in width or height) are saved unmarked. */
export const WATERMARK_MIN_SIDE = 8
export const WATERMARK_JPEG_QUALITY = 0.92

/** Halves rounded up, as the layout's examples are. */
const round = (v: number) => Math.floor(v + 0.5)

export interface WatermarkLayout {
  fontSize: number
  margin: number
  sparkle: number
  gap: number
  shadowBlur: number
}

export function watermarkLayout(w: number, h: number): WatermarkLayout {
  const n = Math.max(1, Math.min(w, h))
  const fontSize = Math.min(36, Math.max(16, round(n * 0.048)))
  return {
    fontSize,
    margin: Math.max(16, round(n * 0.036)),
    sparkle: Math.max(12, round(fontSize * 0.86)),
    gap: Math.max(6, round(fontSize * 0.38)),
    shadowBlur: Math.max(2, round(fontSize * 0.18)),
  }
}

export function watermarkFont(fontSize: number): string {
  return `600 ${fontSize}px ${WATERMARK_FONT_FAMILIES}`
}

/** A closed star of eight points, long ones on the diagonals. */
export function drawSparkle(ctx: CanvasRenderingContext2D, x: number, y: number, r: number): void {
  ctx.save()
  ctx.translate(x, y)
  ctx.rotate(Math.PI / 4)
  ctx.beginPath()
  for (let i = 0; i < 8; i++) {
    const radius = i % 2 === 0 ? r : 0.2 * r
    const angle = ((i * 45 - 90) * Math.PI) / 180
    const px = radius * Math.cos(angle)
    const py = radius * Math.sin(angle)
    if (i === 0) ctx.moveTo(px, py)
    else ctx.lineTo(px, py)
  }
  ctx.closePath()
  ctx.fill()
  ctx.restore()
}

/** Where the mark goes on a w × h picture: the sparkle's centre, the text's start and the centre line. */
export function markPlacement(w: number, h: number, textWidth: number) {
  const layout = watermarkLayout(w, h)
  const total = 2 * layout.sparkle + layout.gap + textWidth
  const y = h - layout.margin - 0.55 * layout.fontSize
  const sx = w - layout.margin - total + layout.sparkle
  return { ...layout, y, sx, tx: sx + layout.sparkle + layout.gap }
}

export function drawAiMark(ctx: CanvasRenderingContext2D, w: number, h: number): void {
  ctx.save()
  ctx.font = watermarkFont(watermarkLayout(w, h).fontSize)
  ctx.textBaseline = 'middle'
  ctx.textAlign = 'left'
  const place = markPlacement(w, h, ctx.measureText(WATERMARK_TEXT).width)
  ctx.shadowColor = WATERMARK_SHADOW
  ctx.shadowBlur = place.shadowBlur
  ctx.shadowOffsetX = 0
  ctx.shadowOffsetY = 1
  ctx.fillStyle = WATERMARK_FILL
  drawSparkle(ctx, place.sx, place.y, place.sparkle)
  ctx.fillText(WATERMARK_TEXT, place.tx, place.y)
  ctx.restore()
}

let fontReady: Promise<void> | undefined

/**
 * The shipped Noto Sans SC (the variable family) at weight 600, loaded before the first mark: the page may
 * not have used that weight yet, and a canvas draws with whatever is loaded now.
 */
function ensureMarkFont(): Promise<void> {
  fontReady ??= (async () => {
    try {
      await document.fonts?.load(`600 16px "Noto Sans SC Variable"`, WATERMARK_TEXT)
    } catch {
      // another family of the list draws it then
    }
  })()
  return fontReady
}

/** The picture with the mark drawn in; pictures below 8 px come back unchanged. */
export async function watermarkImage(b64: string, mime = 'image/png'): Promise<{ b64: string; mimeType: string }> {
  const type = mime || 'image/png'
  let img: HTMLImageElement
  try {
    img = await loadImage(b64.startsWith('data:') ? b64 : `data:${type};base64,${b64}`)
  } catch {
    throw saverTexts.watermarkUnreadable
  }
  const { width: w, height: h } = naturalSize(img)
  if (w < WATERMARK_MIN_SIDE || h < WATERMARK_MIN_SIDE) return { b64, mimeType: type }
  const canvas = newCanvas(w, h)
  const ctx = canvas.getContext('2d')
  if (!ctx) throw saverTexts.noCanvas
  ctx.drawImage(img, 0, 0, w, h)
  await ensureMarkFont()
  drawAiMark(ctx, w, h)
  const out = /jpe?g/i.test(type) ? 'image/jpeg' : 'image/png'
  const dataUrl = canvas.toDataURL(out, out === 'image/jpeg' ? WATERMARK_JPEG_QUALITY : undefined)
  return { b64: dataUrl.slice(dataUrl.indexOf(',') + 1), mimeType: out }
}
