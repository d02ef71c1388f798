// Fitting images to a robot platform before they are sent: an image that the platform
// takes as it is stays, any other is re-encoded as a JPEG in "webhook-tmp", smaller and
// smaller until it fits. Also the picture of the manager's image test.
import { createCanvas2d, loadLocalImage } from '@/files/canvas2d'
import { deleteAppDataFile, readAppDataFile, saveLocalFile } from '@/files/commands'
import { canvasBytes, naturalSize } from '@/files/image'
import { extensionOfPath, makeId } from '@/files/media'
import { bytesToBase64 } from '@/platform/base64'
import { imageTexts } from './texts'
import type { WebhookPlatform } from './types'

export interface WebhookImageRule {
  formats: readonly string[]
  maxBytes: number
}

export const webhookImageRules: Record<WebhookPlatform, WebhookImageRule> = {
  wecom: { formats: ['image/jpeg', 'image/png'], maxBytes: 2 * 1024 * 1024 },
  feishu: { formats: ['image/jpeg', 'image/png', 'image/webp', 'image/gif'], maxBytes: 10 * 1024 * 1024 },
  dingtalk: { formats: ['image/jpeg', 'image/png', 'image/gif', 'image/bmp'], maxBytes: 20 * 1024 * 1024 },
}

export const WEBHOOK_TMP_DIR = 'webhook-tmp'
const MAX_EDGE = 4096
const MIN_EDGE = 512
const SHRINK = 0.8
const FIRST_QUALITIES = [0.92, 0.85, 0.75, 0.65]
const LATER_QUALITIES = [0.85, 0.75, 0.65]

export interface ImageToFit {
  path: string
  mimeType?: string | null
}

export type FittedImage =
  | { ok: true; path: string; mimeType: string; compressed: boolean; temp: boolean }
  | { ok: false; reason: string }

const TYPE_BY_EXTENSION: Record<string, string> = {
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  png: 'image/png',
  webp: 'image/webp',
  gif: 'image/gif',
  bmp: 'image/bmp',
}

const normalType = (type: string) => (type === 'image/jpg' ? 'image/jpeg' : type)

/** The extension decides; without a known one the given type, else "". */
export function webhookImageType(image: ImageToFit): string {
  return TYPE_BY_EXTENSION[extensionOfPath(image.path)] ?? normalType(image.mimeType ?? '')
}

export function ruleAccepts(rule: WebhookImageRule, type: string): boolean {
  return rule.formats.some((f) => normalType(f) === normalType(type))
}

/** The decoded size of base64 text, counted without decoding it. */
export function base64ByteCount(text: string): number {
  const t = text.replace(/\s+/g, '')
  if (t === '') return 0
  const padding = t.endsWith('==') ? 2 : t.endsWith('=') ? 1 : 0
  return Math.max(0, Math.floor((t.length * 3) / 4) - padding)
}

const notFound = (): FittedImage => ({ ok: false, reason: imageTexts.missing })

/** Fits the images one after another; never rejects. */
export async function fitWebhookImages(images: readonly ImageToFit[], rule: WebhookImageRule): Promise<FittedImage[]> {
  const out: FittedImage[] = []
  for (const image of images) {
    const type = webhookImageType(image)
    let size: number
    try {
      size = base64ByteCount(await readAppDataFile(image.path))
    } catch {
      out.push(notFound())
      continue
    }
    if (ruleAccepts(rule, type) && size > 0 && size <= rule.maxBytes) {
      out.push({ ok: true, path: image.path, mimeType: type, compressed: false, temp: false })
    } else {
      out.push(await compressForWebhook(image.path, rule))
    }
  }
  return out
}

const scaled = (n: number, factor: number) => Math.max(1, Math.round(n * factor))

/** A JPEG of the picture at this size and quality, flattened onto white. */
async function encodeJpeg(img: HTMLImageElement, width: number, height: number, quality: number): Promise<Uint8Array> {
  const { canvas, ctx } = createCanvas2d(width, height)
  ctx.fillStyle = '#ffffff'
  ctx.fillRect(0, 0, canvas.width, canvas.height)
  ctx.drawImage(img, 0, 0, canvas.width, canvas.height)
  const bytes = await canvasBytes(canvas, 'image/jpeg', quality)
  if (!bytes) throw imageTexts.exportFailed
  return bytes
}

/** Re-encodes one image as a JPEG that fits the rule, written once into "webhook-tmp"; never rejects. */
export async function compressForWebhook(path: string, rule: WebhookImageRule): Promise<FittedImage> {
  try {
    const img = await loadLocalImage(path)
    let { width, height } = naturalSize(img)
    const longer = Math.max(width, height)
    if (longer > MAX_EDGE) {
      width = scaled(width, MAX_EDGE / longer)
      height = scaled(height, MAX_EDGE / longer)
    }
    let qualities = FIRST_QUALITIES
    for (;;) {
      for (const quality of qualities) {
        const jpeg = await encodeJpeg(img, width, height, quality)
        if (jpeg.length > rule.maxBytes) continue
        // A name of its own: the save replaces a file of the same name.
        const saved = await saveLocalFile({
          suggestedName: `${makeId('webhook')}.jpg`,
          contentsBase64: bytesToBase64(jpeg),
          subdirectory: WEBHOOK_TMP_DIR,
        })
        return { ok: true, path: saved, mimeType: 'image/jpeg', compressed: true, temp: true }
      }
      if (Math.max(width, height) < MIN_EDGE) return { ok: false, reason: imageTexts.tooLarge }
      width = scaled(width, SHRINK)
      height = scaled(height, SHRINK)
      qualities = LATER_QUALITIES
    }
  } catch {
    return notFound()
  }
}

/** Deletes the files all at once; failures and empty paths are ignored. */
export async function removeTempFiles(paths: readonly string[]): Promise<void> {
  await Promise.all(paths.map((p) => deleteAppDataFile(p ?? '').catch(() => {})))
}

/** Draws the manager's test picture and saves it as "webhook-tmp/webhook-test.png". */
export async function makeWebhookTestImage(label: string): Promise<{ path: string; mimeType: 'image/png' }> {
  const { canvas, ctx } = createCanvas2d(640, 360)
  ctx.fillStyle = '#007aff'
  ctx.fillRect(0, 0, 640, 360)
  ctx.fillStyle = '#ffffff'
  ctx.textAlign = 'center'
  ctx.textBaseline = 'middle'
  ctx.font = '28px system-ui, sans-serif'
  ctx.fillText(imageTexts.testPictureTitle, 320, 150)
  ctx.font = '16px system-ui, sans-serif'
  ctx.fillText(`${new Date().toLocaleString()} · ${label}`, 320, 210)
  const png = await canvasBytes(canvas, 'image/png')
  if (!png) throw imageTexts.exportFailed
  const path = await saveLocalFile({
    suggestedName: 'webhook-test.png',
    contentsBase64: bytesToBase64(png),
    subdirectory: WEBHOOK_TMP_DIR,
  })
  return { path, mimeType: 'image/png' }
}
