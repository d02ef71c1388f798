// Image capabilities of each model, clamping of stored choices, and the size text
// each image protocol expects on the wire.
import type { ImageQuality, InlineImage, ModelEntry, RefsMode, RelayFormFile, SizeKind } from './types'

export interface ImageCaps {
  aspects: string[]
  resolutions: string[]
  refs: RefsMode
  maxRefs: number
  sizeKind: SizeKind
  defaultAspect: string
  defaultResolution: string
  qualities: string[]
  defaultQuality: string
}

export const WIDE_ASPECTS = ['1:1', '2:3', '3:4', '3:5', '9:16', '9:21', '3:2', '4:3', '5:3', '16:9', '21:9']
export const GEMINI_ASPECTS = ['1:1', '2:3', '3:4', '9:16', '3:2', '4:3', '16:9', '21:9', '4:5', '5:4']
export const KLING_ASPECTS = ['16:9', '9:16', '1:1', '4:3', '3:4', '3:2', '2:3', '21:9']
export const DOUBAO_ASPECTS = ['1:1', '4:3', '3:4', '16:9', '9:16', '3:2', '2:3', '21:9']

type Defaults = Omit<ImageCaps, 'qualities' | 'defaultQuality'>

function row(
  aspects: string[],
  resolutions: string[],
  refs: RefsMode,
  maxRefs: number,
  sizeKind: SizeKind,
  defaultResolution: string,
): Defaults {
  return { aspects, resolutions, refs, maxRefs, sizeKind, defaultAspect: '1:1', defaultResolution }
}

export const providerImageDefaults: Record<string, Defaults> = {
  'openai-image': row(WIDE_ASPECTS, ['1K', '2K', '4K'], 'optional', 16, 'gpt-pixel', '2K'),
  gemini: row(GEMINI_ASPECTS, ['1K', '2K', '4K'], 'optional', 4, 'gemini-config', '2K'),
  wan27: row(WIDE_ASPECTS, ['1K', '2K', '4K'], 'optional', 9, 'wan-size', '2K'),
  'qwen-image': row(WIDE_ASPECTS, ['1K', '2K'], 'optional', 3, 'qwen-size', '2K'),
  doubao: row(DOUBAO_ASPECTS, ['2K', '3K', '4K'], 'optional', 14, 'doubao-size', '2K'),
  kling: row(KLING_ASPECTS, ['1K', '2K', '4K'], 'optional', 10, 'kling-ratio', '1K'),
}
const TEXT_MODEL_DEFAULTS = row(WIDE_ASPECTS, ['1K', '2K', '4K'], 'none', 0, 'gpt-pixel', '2K')

function defaultsOf(kind: string | undefined): Defaults {
  return (kind && Object.prototype.hasOwnProperty.call(providerImageDefaults, kind)
    ? providerImageDefaults[kind]
    : TEXT_MODEL_DEFAULTS)
}

const QUALITY_LABELS: Record<string, string> = {
  auto: '自动',
  low: '低',
  medium: '中',
  high: '高',
  xhigh: '超高',
  max: '最高',
}

export function qualityLabel(quality: string): string {
  return Object.prototype.hasOwnProperty.call(QUALITY_LABELS, quality) ? QUALITY_LABELS[quality] : quality
}

export function pickAllowed(value: string | undefined, list: readonly string[], fallback: string): string {
  if (value !== undefined && list.includes(value)) return value
  if (list.includes(fallback)) return fallback
  return list.length > 0 ? list[0] : fallback
}

function wireModel(entry: Pick<ModelEntry, 'id' | 'requestModel'>): string {
  return (entry.requestModel || entry.id || '').toLowerCase()
}

export function qualitiesOf(entry: ModelEntry | null | undefined): ImageQuality[] {
  if (!entry) return []
  if (entry.qualities && entry.qualities.length > 0) return [...entry.qualities]
  const wire = wireModel(entry)
  if (entry.providerKind === 'openai-image' && (wire.includes('gpt-image') || wire.includes('chatgpt-image'))) {
    return wire.includes('gpt-image-2.5')
      ? ['auto', 'low', 'medium', 'high', 'xhigh', 'max']
      : ['auto', 'low', 'medium', 'high']
  }
  return []
}

export function imageCapsOf(entry: ModelEntry | null | undefined, opts: { hasRefs?: boolean } = {}): ImageCaps {
  const d = defaultsOf(entry?.providerKind)
  let aspects = entry?.aspects && entry.aspects.length > 0 ? [...entry.aspects] : [...d.aspects]
  let resolutions = entry?.resolutions && entry.resolutions.length > 0 ? [...entry.resolutions] : [...d.resolutions]
  const refs = entry?.refs ?? d.refs
  const ownMax = entry?.maxRefs
  let maxRefs = typeof ownMax === 'number' && Number.isFinite(ownMax) ? Math.max(0, ownMax) : d.maxRefs
  let sizeKind = entry?.sizeKind ?? d.sizeKind
  let defaultAspect = pickAllowed(entry?.defaultAspect ?? d.defaultAspect, aspects, d.defaultAspect)
  let defaultResolution = pickAllowed(entry?.defaultResolution ?? d.defaultResolution, resolutions, d.defaultResolution)

  if (entry && entry.providerKind === 'openai-image' && wireModel(entry).includes('gpt-image-1')) {
    aspects = ['1:1', '3:2', '2:3']
    resolutions = ['1K']
    sizeKind = 'gpt-fixed'
    defaultAspect = pickAllowed(defaultAspect, aspects, '1:1')
    defaultResolution = '1K'
  }

  if (opts.hasRefs && (entry?.providerKind === 'wan27' || sizeKind === 'wan-size')) {
    resolutions = resolutions.filter((r) => r !== '4K')
    if (resolutions.length === 0) resolutions = ['2K']
    defaultResolution = pickAllowed(defaultResolution, resolutions, '2K')
  }

  const qualities: string[] = qualitiesOf(entry)
  const defaultQuality = qualities.length > 0 ? pickAllowed(entry?.defaultQuality ?? 'auto', qualities, 'auto') : ''
  if (refs === 'none') maxRefs = 0

  return { aspects, resolutions, refs, maxRefs, sizeKind, defaultAspect, defaultResolution, qualities, defaultQuality }
}

export interface ImageParams {
  aspectRatio?: string
  imageResolution?: string
  imageQuality?: string
}

export function clampImageParams<T extends ImageParams>(req: T, caps: ImageCaps): T & Required<ImageParams> {
  return {
    ...req,
    aspectRatio: pickAllowed(req.aspectRatio, caps.aspects, caps.defaultAspect),
    imageResolution: pickAllowed(req.imageResolution, caps.resolutions, caps.defaultResolution),
    imageQuality: pickAllowed(req.imageQuality ?? '', caps.qualities, caps.defaultQuality),
  }
}

export function fitImageParams<T extends ImageParams>(
  req: T,
  entry: ModelEntry | null | undefined,
  opts: { hasRefs?: boolean } = {},
): T & Required<ImageParams> {
  return clampImageParams(req, imageCapsOf(entry, opts))
}

export function refsProblem(caps: ImageCaps, count: number): string {
  if (count > 0 && caps.refs === 'none') return '当前模型不支持参考图，请去掉参考图或换一个支持的模型'
  if (count === 0 && caps.refs === 'required') return '当前模型需要参考图'
  if (count > caps.maxRefs) return `当前模型最多 ${caps.maxRefs} 张参考图`
  return ''
}

export interface PixelSizeOptions {
  align: number
  maxEdge: number
  separator: string
}

function ratioPart(text: string | undefined): number {
  const n = Number(text)
  return Number.isFinite(n) && n > 0 ? n : 1
}

export function pixelSize(aspect: string | undefined, budget: number, opts: PixelSizeOptions): string {
  const [a, b] = (aspect || '1:1').split(':')
  const rw = ratioPart(a)
  const rh = ratioPart(b)
  let w = Math.sqrt((budget * rw) / rh)
  let h = (w * rh) / rw
  if (Math.max(w, h) > opts.maxEdge) {
    if (w >= h) {
      w = opts.maxEdge
      h = (opts.maxEdge * rh) / rw
    } else {
      h = opts.maxEdge
      w = (opts.maxEdge * rw) / rh
    }
  }
  const down = (v: number) => {
    const n = Math.floor(v / opts.align) * opts.align
    return n === 0 ? opts.align : n
  }
  return `${down(w)}${opts.separator}${down(h)}`
}

const MP1 = 1024 * 1024
const MP2 = 2048 * 2048

function openAiBudget(resolution: string | undefined): number {
  switch (resolution) {
    case '1K':
      return MP1
    case '4K':
      return 3840 * 2160
    default:
      return MP2
  }
}

export function openAiImageSize(aspect: string | undefined, resolution: string | undefined, model: string): string {
  if (model.toLowerCase().includes('gpt-image-1')) {
    const fixed: Record<string, string> = { '1:1': '1024x1024', '3:2': '1536x1024', '2:3': '1024x1536' }
    return aspect && Object.prototype.hasOwnProperty.call(fixed, aspect) ? fixed[aspect] : 'auto'
  }
  if (aspect === 'dynamic') return 'auto'
  return pixelSize(aspect, openAiBudget(resolution), { align: 16, maxEdge: 3840, separator: 'x' })
}

const NO_EDGE_LIMIT = 99_999

export function qwenImageSize(aspect: string | undefined, resolution: string | undefined): string {
  if (aspect === 'dynamic') return 'auto'
  const budget = resolution === '1K' ? MP1 : MP2
  return pixelSize(aspect, budget, { align: 16, maxEdge: NO_EDGE_LIMIT, separator: 'x' })
}

export function wanImageSize(aspect: string | undefined, resolution: string | undefined, hasRefs: boolean): string {
  if (aspect === 'dynamic') return '2K'
  // Only wan folds case; the other protocols take the resolution as the caps list it.
  const r = (resolution ?? '').toUpperCase()
  const budget = r === '1K' ? MP1 : r === '4K' && !hasRefs ? 4096 * 4096 : MP2
  return pixelSize(aspect, budget, { align: 16, maxEdge: NO_EDGE_LIMIT, separator: '*' })
}

export const doubaoSizeTable: Record<string, Record<string, string>> = {
  '1:1': { '2K': '2048x2048', '3K': '3072x3072', '4K': '4096x4096' },
  '4:3': { '2K': '2304x1728', '3K': '3456x2592', '4K': '4704x3520' },
  '3:4': { '2K': '1728x2304', '3K': '2592x3456', '4K': '3520x4704' },
  '16:9': { '2K': '2848x1600', '3K': '4096x2304', '4K': '5504x3040' },
  '9:16': { '2K': '1600x2848', '3K': '2304x4096', '4K': '3040x5504' },
  '3:2': { '2K': '2496x1664', '3K': '3744x2496', '4K': '4992x3328' },
  '2:3': { '2K': '1664x2496', '3K': '2496x3744', '4K': '3328x4992' },
  '21:9': { '2K': '3136x1344', '3K': '4704x2016', '4K': '6240x2656' },
}

export function doubaoImageSize(aspect: string | undefined, resolution: string | undefined): string {
  const byRes = aspect && Object.prototype.hasOwnProperty.call(doubaoSizeTable, aspect) ? doubaoSizeTable[aspect] : undefined
  return byRes && resolution !== undefined && Object.prototype.hasOwnProperty.call(byRes, resolution)
    ? byRes[resolution]
    : '2048x2048'
}

export function klingAspect(aspect: string | undefined): string {
  return aspect && KLING_ASPECTS.includes(aspect) ? aspect : '1:1'
}

export function klingResolution(resolution: string | undefined): string {
  const r = (resolution ?? '').trim().toLowerCase()
  return r === '1k' || r === '2k' || r === '4k' ? r : '1k'
}

export function stripDataUrlPrefix(text: string): string {
  if (/^data:/i.test(text)) {
    const comma = text.indexOf(',')
    if (comma >= 0) return text.slice(comma + 1)
  }
  return text
}

export const MAX_FORM_IMAGES = 16
export const MAX_FORM_BYTES = 52_428_800

function decodedSize(b64: string): number {
  const t = stripDataUrlPrefix(b64).replace(/\s+/g, '')
  const padding = t.endsWith('==') ? 2 : t.endsWith('=') ? 1 : 0
  return Math.floor((t.length * 3) / 4) - padding
}

export function checkReferenceImages(images: readonly InlineImage[]): void {
  if (images.length > MAX_FORM_IMAGES) throw new Error('参考图超过 16 张上限')
  let total = 0
  for (const img of images) total += decodedSize(img.b64)
  if (total > MAX_FORM_BYTES) throw new Error('参考图总体积超过 50MB 上限')
}

export function extensionOfMime(mime: string): string {
  const m = mime.toLowerCase()
  if (m.includes('jpeg') || m.includes('jpg')) return 'jpg'
  if (m.includes('webp')) return 'webp'
  if (m.includes('gif')) return 'gif'
  return 'png'
}

function mimeOfImage(img: InlineImage): string {
  const own = (img.mimeType ?? '').trim()
  if (own) return own
  const m = /^data:([^;,]+)[;,]/i.exec(img.b64)
  return m ? m[1].toLowerCase() : 'image/png'
}

export function buildRefFormFiles(images: readonly InlineImage[]): RelayFormFile[] {
  checkReferenceImages(images)
  return images.map((img, i) => {
    const mimeType = mimeOfImage(img)
    const ext = extensionOfMime(mimeType)
    return {
      field: 'image',
      filename: `image-${i}.${ext === 'gif' ? 'png' : ext}`,
      mimeType,
      contentsBase64: stripDataUrlPrefix(img.b64).replace(/\s+/g, ''),
    }
  })
}
