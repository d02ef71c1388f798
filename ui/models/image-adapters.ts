// The image operation of every image protocol: request forms, replies, and kling's submit-and-poll.
import { errorText } from '@/platform/error-text'
import { abortError, relayJson, relayStatusOf } from './relay'
import { extractImageResult, findImageInReply, imageDataUrl } from './image-reply'
import {
  buildRefFormFiles,
  doubaoImageSize,
  klingAspect,
  klingResolution,
  openAiImageSize,
  qwenImageSize,
  stripDataUrlPrefix,
  wanImageSize,
} from './sizing'
import type { ImageOptions, ImageRequest, ImageResult, RelayForm } from './types'

function refsOf(req: ImageRequest) {
  return req.referenceImages ?? []
}

function formOf(body: Record<string, unknown>, req: ImageRequest): RelayForm {
  const fields: Record<string, string> = {}
  for (const [k, v] of Object.entries(body)) fields[k] = String(v)
  return { fields, files: buildRefFormFiles(refsOf(req)) }
}

/** One data URL for a single reference image, a list for several. */
function inlineRefs(req: ImageRequest): string | string[] {
  const urls = refsOf(req).map(imageDataUrl)
  return urls.length === 1 ? urls[0] : urls
}

export async function openAiImage(req: ImageRequest): Promise<ImageResult> {
  const body: Record<string, unknown> = {
    model: req.model,
    prompt: req.prompt,
    n: 1,
    size: req.size || openAiImageSize(req.aspectRatio || '1:1', req.imageResolution || '2K', req.model),
    background: 'opaque',
    moderation: 'low',
  }
  if (req.imageQuality && req.imageQuality !== 'auto') body.quality = req.imageQuality
  const reply =
    refsOf(req).length === 0
      ? await relayJson({ path: '/images/generations', body })
      : await relayJson({ path: '/images/edits', form: formOf(body, req) })
  return extractImageResult(reply, '出图接口未返回图片')
}

export async function geminiImage(req: ImageRequest): Promise<ImageResult> {
  const aspectRatio = req.aspectRatio && req.aspectRatio !== 'dynamic' ? req.aspectRatio : '1:1'
  const res = (req.imageResolution || '1K').trim()
  const imageSize = res === '512' ? '512' : res.toUpperCase()
  const parts: unknown[] = refsOf(req).map((img) => ({
    inlineData: { mimeType: img.mimeType || 'image/png', data: stripDataUrlPrefix(img.b64) },
  }))
  parts.push({ text: req.prompt })
  const generationConfig: Record<string, unknown> = {
    responseModalities: ['TEXT', 'IMAGE'],
    imageConfig: { aspectRatio, imageSize },
  }
  if (!req.model.toLowerCase().includes('pro-image')) generationConfig.thinkingConfig = { thinkingLevel: 'HIGH' }
  const reply = await relayJson({
    path: `/v1beta/models/${encodeURIComponent(req.model)}:generateContent`,
    body: { contents: [{ role: 'user', parts }], generationConfig },
  })
  const inline = firstInlineData(reply)
  if (inline) return inline
  return extractImageResult(reply, 'Gemini 未返回图片')
}

function firstInlineData(reply: unknown): ImageResult | undefined {
  const candidates = (reply as { candidates?: unknown } | null)?.candidates
  const first = Array.isArray(candidates) ? (candidates[0] as { content?: { parts?: unknown } } | undefined) : undefined
  const parts = first?.content?.parts
  if (!Array.isArray(parts)) return undefined
  for (const p of parts) {
    if (!p || typeof p !== 'object') continue
    const rec = p as Record<string, unknown>
    const inline = rec.inlineData as Record<string, unknown> | undefined
    if (!inline || typeof inline !== 'object') continue
    const data = typeof inline.data === 'string' ? inline.data : ''
    if (!data) return undefined
    const mime = inline.mimeType
    return { b64: data, mimeType: typeof mime === 'string' && mime ? mime : 'image/png' }
  }
  return undefined
}

export async function qwenImage(req: ImageRequest): Promise<ImageResult> {
  const body: Record<string, unknown> = {
    model: req.model,
    prompt: req.prompt,
    n: 1,
    size: qwenImageSize(req.aspectRatio || '1:1', req.imageResolution || '2K'),
    watermark: false,
    prompt_extend: true,
  }
  if (refsOf(req).length > 0) body.image = inlineRefs(req)
  const reply = await relayJson({ path: '/images/generations', body })
  return extractImageResult(reply, '通义出图未返回图片')
}

export async function wanImage(req: ImageRequest): Promise<ImageResult> {
  const hasRefs = refsOf(req).length > 0
  const body: Record<string, unknown> = {
    model: req.model,
    prompt: req.prompt,
    n: 1,
    size: wanImageSize(req.aspectRatio || '1:1', req.imageResolution || '2K', hasRefs),
    watermark: false,
  }
  if (hasRefs) body.image = inlineRefs(req)
  const reply = await relayJson({ path: '/images/generations', body })
  return extractImageResult(reply, '万相出图未返回图片')
}

function invitesEditsFallback(e: unknown): boolean {
  const status = relayStatusOf(e)
  if (status === undefined || status < 400 || status > 499) return false
  const msg = errorText(e).toLowerCase()
  return /\bimage\b/.test(msg) || msg.includes('/images/') || msg.includes('path')
}

export async function doubaoImage(req: ImageRequest): Promise<ImageResult> {
  const size = doubaoImageSize(req.aspectRatio || '1:1', req.imageResolution || '2K')
  const hasRefs = refsOf(req).length > 0
  const body: Record<string, unknown> = { model: req.model, prompt: req.prompt, n: 1, size, watermark: false }
  if (hasRefs) body.image = inlineRefs(req)
  let reply: unknown
  try {
    reply = await relayJson({ path: '/images/generations', body })
  } catch (e) {
    if (!hasRefs || !invitesEditsFallback(e)) throw e
    const form = formOf({ model: req.model, prompt: req.prompt, n: 1, size, watermark: false }, req)
    reply = await relayJson({ path: '/images/edits', form })
  }
  return extractImageResult(reply, '豆包出图未返回图片')
}

export const KLING_POLLS = 60
export const KLING_FAILED = '可灵任务失败'
const KLING_FAILURE_WORDS = new Set(['failed', 'failure', 'error', 'canceled', 'cancelled'])

export function klingPollDelay(k: number): number {
  return k === 0 ? 800 : k <= 5 ? 2000 : 3000
}

function field(obj: unknown, key: string): unknown {
  return obj && typeof obj === 'object' ? (obj as Record<string, unknown>)[key] : undefined
}

function firstText(values: unknown[]): string | undefined {
  for (const v of values) {
    if (typeof v === 'string' && v.trim()) return v.trim()
    if (typeof v === 'number' && Number.isFinite(v)) return String(v)
  }
  return undefined
}

function checkAbort(signal?: AbortSignal): void {
  if (signal?.aborted) throw abortError()
}

/** A pause that a cancel cuts short. */
function wait(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError())
    const onAbort = () => {
      clearTimeout(timer)
      reject(abortError())
    }
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort)
      resolve()
    }, ms)
    signal?.addEventListener('abort', onAbort, { once: true })
  })
}

function pollErrorIsFinal(e: unknown): boolean {
  if (e instanceof Error && (e.name === 'AbortError' || e.message === KLING_FAILED)) return true
  const m = /\((\d{3})\)/.exec(errorText(e))
  if (!m) return false
  const n = Number(m[1])
  return n >= 400 && n <= 499 && n !== 404 && n !== 429
}

export async function klingImage(req: ImageRequest, opts: ImageOptions = {}): Promise<ImageResult> {
  const { signal } = opts
  checkAbort(signal)
  const path = req.apiPath || '/kling/v1/images/omni-image'
  const body: Record<string, unknown> = {
    model_name: req.requestModel || 'kling-v3-omni',
    prompt: req.prompt,
    n: 1,
    aspect_ratio: klingAspect(req.aspectRatio || '1:1'),
    resolution: klingResolution(req.imageResolution || '1K'),
    callback_url: '',
  }
  const refs = refsOf(req)
  if (refs.length > 0) body.image_list = refs.map((img) => ({ image: stripDataUrlPrefix(img.b64) }))
  const submitted = await relayJson({ path, body })
  checkAbort(signal)
  const data = field(submitted, 'data')
  const taskId = firstText([field(data, 'task_id'), field(submitted, 'task_id'), field(data, 'id'), field(submitted, 'id')])
  if (!taskId) throw new Error('可灵未返回任务 ID')
  const pollPath = `${path}/${encodeURIComponent(taskId)}`

  for (let k = 0; k < KLING_POLLS; k++) {
    checkAbort(signal)
    await wait(klingPollDelay(k), signal)
    checkAbort(signal)
    try {
      const reply = await relayJson({ method: 'GET', path: pollPath })
      checkAbort(signal)
      if (findImageInReply(reply)) return extractImageResult(reply, '可灵未返回图片')
      const d = field(reply, 'data')
      const status = firstText([field(d, 'task_status'), field(reply, 'task_status'), field(d, 'status'), field(reply, 'status')])
      if (status && KLING_FAILURE_WORDS.has(status.toLowerCase())) throw new Error(KLING_FAILED)
    } catch (e) {
      if (pollErrorIsFinal(e)) throw e
    }
  }
  throw new Error('可灵任务超时，未返回图片')
}
