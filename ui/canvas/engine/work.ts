// What each node type does with its inputs. The AI and row nodes are queue tasks.
import { applyStyle, findStyle } from '@/brand/store'
import { freeDataFileName, readAppDataFile, saveLocalFile, uniqueUserFile, writeUserFile } from '@/files/commands'
import { canvasBytes, naturalSize } from '@/files/image'
import { lastSegment } from '@/files/media'
import { saveGeneratedImage } from '@/files/saver'
import { findModel } from '@/models/catalog'
import { mimeFromUrl } from '@/models/image-reply'
import { getProviderAdapter } from '@/models/providers'
import { operationTexts } from '@/models/texts'
import { abortError } from '@/models/relay'
import { taskQueue, type QueueTask } from '@/models/task-queue'
import { bytesToBase64 } from '@/platform/base64'
import { copyTaskRow, type TaskCell, type TaskRow } from '@/workbench/grid'
import { RowRunError, runRow, type RowHistoryItem } from '@/workbench/grid-run'
import { generateImageWith, inlineImage } from '@/workbench/studio'
import { fitWebhookImages, removeTempFiles, webhookImageRules, type FittedImage } from '@/webhooks/images'
import { sendWebhook } from '@/webhooks/commands'
import { webhookImageWarning } from '@/webhooks/form'
import type { MediaFile } from '@/workbench/types'
import { createCanvas2d, loadLocalImage } from '@/files/canvas2d'
import { CANVAS_FILES_DIR } from './store'
import { engineTexts as T } from './texts'
import type { GraphCtx, GraphNodeDoc, PortItem, PortValues } from './types'

/** A node failure that keeps what the node made before it. */
export class NodeError extends Error {
  constructor(
    message: string,
    readonly outputs: PortValues = {},
  ) {
    super(message)
  }
}

const str = (v: unknown) => (typeof v === 'string' ? v.trim() : '')

export type ImageItem = Extract<PortItem, { kind: 'image' }>
export type TextItem = Extract<PortItem, { kind: 'text' }>

export const textsOf = (items: readonly PortItem[] = []) => items.filter((i): i is TextItem => i.kind === 'text').map((i) => i.value)
export const imagesOf = (items: readonly PortItem[] = []) => items.filter((i): i is ImageItem => i.kind === 'image')

export function imageItem(path: string, mimeType?: string): ImageItem {
  return { kind: 'image', path, mimeType: mimeType || mimeFromUrl(path) || 'image/png' }
}

export function mediaFileOf(item: ImageItem): MediaFile {
  return { name: lastSegment(item.path), path: item.path, mimeType: item.mimeType, dataUrl: '' }
}

function rowItems(history: readonly RowHistoryItem[]): PortItem[] {
  return history.map((h) => (h.kind === 'image' ? imageItem(h.path) : { kind: 'text', value: h.text }))
}

/** The row's first text cell, where a row run from a canvas or a chat tool takes its text. */
export function firstTextCell(row: Pick<TaskRow, 'cells'>): TaskCell | undefined {
  return row.cells.find((x) => x.moduleKey === 'text-input-single' || x.moduleKey === 'text-input-multi')
}

/** Puts a text into the row's first text cell and images into its first image cell; empty ones change nothing. */
export function feedRow(row: TaskRow, text: string, images: readonly ImageItem[]): void {
  const textCell = text ? firstTextCell(row) : undefined
  if (textCell) textCell.inputData = text
  const imageCell = images.length > 0 ? row.cells.find((x) => x.moduleKey.startsWith('image-upload')) : undefined
  if (imageCell) imageCell.mediaFiles = images.map(mediaFileOf)
}

/** Runs `work` as a task of the app's queue and answers its value once the task ends. */
export function viaQueue<T>(kind: string, title: string, signal: AbortSignal, work: (signal: AbortSignal) => Promise<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    if (signal.aborted) return reject(abortError())
    let outcome: { ok: true; value: T } | { ok: false; error: unknown } | undefined
    let settled = false
    const id = taskQueue.enqueue({
      kind,
      title,
      run: async (s) => {
        try {
          const value = await work(s)
          outcome = { ok: true, value }
        } catch (e) {
          outcome = { ok: false, error: e }
          throw e
        }
      },
    })
    const onAbort = () => taskQueue.cancel(id)
    signal.addEventListener('abort', onAbort, { once: true })
    const stop = taskQueue.subscribe((tasks: QueueTask[]) => {
      const task = tasks.find((t) => t.id === id)
      if (settled || !task || task.status === 'queued' || task.status === 'running') return
      settled = true
      queueMicrotask(() => stop())
      signal.removeEventListener('abort', onAbort)
      if (task.status === 'succeeded' && outcome?.ok) resolve(outcome.value)
      else if (task.status === 'cancelled') reject(abortError())
      else reject(outcome && !outcome.ok ? outcome.error : new Error(task.error))
    })
  })
}

/** Runs the row as a queue task and answers what it made; a failed row is a NodeError keeping what came before. */
export async function runRowTask(row: TaskRow, title: string, ctx: GraphCtx, signal: AbortSignal): Promise<PortItem[]> {
  try {
    const out = await viaQueue('workflow', title, signal, (s) => runRow(row, ctx.catalog, saveGeneratedImage, { signal: s, styles: ctx.styles }))
    return rowItems(out.history)
  } catch (e) {
    if (e instanceof RowRunError) throw new NodeError(e.message, { items: rowItems(e.history) })
    throw e
  }
}

export function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(abortError())
    const timer = setTimeout(() => {
      signal.removeEventListener('abort', onAbort)
      resolve()
    }, ms)
    const onAbort = () => {
      clearTimeout(timer)
      reject(abortError())
    }
    signal.addEventListener('abort', onAbort, { once: true })
  })
}

/**
 * Draws the mark at the bottom right, a fifth of the picture's width, into a PNG in
 * canvas-files named `name` (numbered when taken): the name it keeps when a canvas saves
 * or sends it.
 */
export async function drawWatermark(path: string, markPath: string, name: string): Promise<string> {
  const [base, mark] = await Promise.all([loadLocalImage(path), loadLocalImage(markPath)])
  const { width, height } = naturalSize(base)
  const { canvas, ctx } = createCanvas2d(width, height)
  ctx.drawImage(base, 0, 0, canvas.width, canvas.height)
  const m = naturalSize(mark)
  const mw = Math.max(1, Math.round(canvas.width * 0.2))
  const mh = Math.max(1, Math.round((m.height * mw) / Math.max(1, m.width)))
  const margin = Math.round(Math.min(canvas.width, canvas.height) * 0.03)
  ctx.drawImage(mark, canvas.width - mw - margin, canvas.height - mh - margin, mw, mh)
  const png = await canvasBytes(canvas, 'image/png')
  if (!png) throw new Error(T.noCanvas)
  const fileName = await freeDataFileName(CANVAS_FILES_DIR, `${name}.png`)
  return saveLocalFile({ suggestedName: fileName, contentsBase64: bytesToBase64(png), subdirectory: CANVAS_FILES_DIR })
}

export interface WorkEnv {
  ctx: GraphCtx
  canvasName: string
  signal: AbortSignal
}

export interface WorkResult {
  outputs: PortValues
  warning?: string
  /** What a robot said it delivered. */
  receipt?: string
}

const passOn = (inputs: PortValues): WorkResult => ({ outputs: { items: [...(inputs.items ?? [])] } })

/** The work of the simple node types; logic and canvas nodes are the runner's. */
export async function runNodeWork(node: GraphNodeDoc, inputs: PortValues, env: WorkEnv): Promise<WorkResult> {
  const c = node.config
  const { ctx, signal } = env
  const taskTitle = `${node.title} · ${env.canvasName}`
  switch (node.type) {
    case 'input.text': {
      const value = typeof c.value === 'string' ? c.value : ''
      return { outputs: { text: value.trim() ? [{ kind: 'text', value }] : [] } }
    }
    case 'input.image': {
      const files = Array.isArray(c.files) ? (c.files as { path?: unknown; mimeType?: unknown }[]) : []
      return { outputs: { images: files.filter((f) => str(f?.path)).map((f) => imageItem(str(f.path), str(f.mimeType))) } }
    }
    case 'input.style':
      return { outputs: { style: [{ kind: 'style', styleId: str(c.styleId) }] } }
    case 'input.template': {
      const t = ctx.templates.find((x) => x.id === str(c.templateId))
      return { outputs: { text: t?.text.trim() ? [{ kind: 'text', value: t.text }] : [] } }
    }
    case 'ai.image': {
      const entry = findModel(ctx.catalog, str(c.vendor), 'image', str(c.model))
      if (!entry) throw new Error(T.modelGone(node.title))
      const prompt = textsOf(inputs.prompt).join('\n').trim()
      if (!prompt) throw new Error(T.emptyPrompt(node.title))
      const styleItem = (inputs.style ?? []).find((i) => i.kind === 'style')
      const style = findStyle(ctx.styles, styleItem?.kind === 'style' ? styleItem.styleId : '')
      const refs = entry.refs === 'none' ? [] : imagesOf(inputs.refs).map(mediaFileOf)
      const path = await viaQueue('image', taskTitle, signal, (s) =>
        generateImageWith(
          entry,
          { prompt: applyStyle(prompt, style), refs, aspectRatio: str(c.aspectRatio), imageResolution: str(c.imageResolution), imageQuality: str(c.imageQuality) },
          saveGeneratedImage,
          s,
        ),
      )
      return { outputs: { images: [imageItem(path)] } }
    }
    case 'ai.text': {
      const entry = findModel(ctx.catalog, str(c.vendor), 'text', str(c.model))
      if (!entry) throw new Error(T.modelGone(node.title))
      const prompt = textsOf(inputs.prompt).join('\n').trim()
      if (!prompt) throw new Error(T.emptyPrompt(node.title))
      const adapter = getProviderAdapter(entry.providerKind)
      if (!adapter.generateText) throw new Error(T.cannot(node.title, operationTexts.noText))
      const text = await viaQueue('text', taskTitle, signal, async (s) => {
        const images = entry.vision ? await Promise.all(imagesOf(inputs.images).map((i) => inlineImage(mediaFileOf(i)))) : []
        const out = await adapter.generateText!({ model: entry.requestModel || entry.id, prompt, ...(images.length > 0 ? { images } : {}) })
        s.throwIfAborted()
        return out.text
      })
      return { outputs: { text: [{ kind: 'text', value: text }] } }
    }
    case 'process.image.watermark': {
      const mark = str((c.markFile as { path?: unknown } | null)?.path)
      const images: PortItem[] = []
      const name = [env.canvasName.trim(), node.title.trim()].filter(Boolean).join('-') || T.watermarkName
      for (const item of imagesOf(inputs.images)) {
        signal.throwIfAborted()
        try {
          images.push(imageItem(await drawWatermark(item.path, mark, name), 'image/png'))
        } catch (e) {
          throw new NodeError(e instanceof Error ? e.message : String(e), { images })
        }
      }
      return { outputs: { images } }
    }
    case 'output.save': {
      const dir = str(c.dir)
      if (!dir) throw new Error(T.noDir(node.title))
      const items = inputs.items ?? []
      for (const [i, item] of items.entries()) {
        signal.throwIfAborted()
        if (item.kind === 'image') {
          const b64 = await readAppDataFile(item.path)
          await writeUserFile(await uniqueUserFile(dir, lastSegment(item.path)), b64)
        } else if (item.kind === 'text') {
          const b64 = bytesToBase64(new TextEncoder().encode(item.value))
          await writeUserFile(await uniqueUserFile(dir, `${node.title || 'text'}-${i + 1}.txt`), b64)
        }
      }
      return passOn(inputs)
    }
    case 'output.webhook':
      return sendToWebhook(node, inputs, ctx)
    case 'output.preview':
      return passOn(inputs)
    case 'composite.row': {
      const stored = ctx.rows.find((r) => r.id === str(c.rowId))
      if (!stored) throw new Error(T.rowGone(node.title))
      const row = copyTaskRow(stored)
      feedRow(row, textsOf(inputs.text).join('\n').trim(), imagesOf(inputs.images))
      return { outputs: { items: await runRowTask(row, taskTitle, ctx, signal) } }
    }
    default:
      throw new Error(T.needsUpgrade(node.title || node.type))
  }
}

async function sendToWebhook(node: GraphNodeDoc, inputs: PortValues, ctx: GraphCtx): Promise<WorkResult> {
  const hook = ctx.webhooks.find((w) => w.id === str(node.config.webhookId))
  if (!hook) throw new Error(T.webhookGone(node.title))
  const items = inputs.items ?? []
  const text = textsOf(items).join('\n\n').trim()
  const images = imagesOf(items)
  if (!text && images.length === 0) throw new Error(T.nothingToSend(node.title))
  // WeCom alone takes files; they go as they came, not fitted.
  const files = hook.platform === 'wecom' && node.config.attachOriginal === true ? images.map((i) => ({ path: i.path, mimeType: i.mimeType })) : []
  let fitted: FittedImage[] = []
  let warning = ''
  if (images.length > 0 && hook.canSendImages) fitted = await fitWebhookImages(images, webhookImageRules[hook.platform])
  else if (images.length > 0) warning = webhookImageWarning(hook.platform) || T.webhookSkipped(images.length)
  let receipt = ''
  try {
    const sendable = fitted.flatMap((f) => (f.ok ? [{ path: f.path, mimeType: f.mimeType, compressed: f.compressed }] : []))
    if (!text && sendable.length === 0 && files.length === 0) throw new Error(warning || T.webhookSkipped(images.length))
    const result = await sendWebhook({ id: hook.id, text, mentionAll: node.config.mentionAll === true, images: sendable, files })
    receipt = result.receipt || ''
    const skipped = result.skipped ?? []
    const unsentImages = fitted.length - sendable.length + skipped.filter((s) => s.index < sendable.length).length
    const unsentFiles = skipped.filter((s) => s.index >= sendable.length).length
    if (!warning) warning = [unsentImages > 0 ? T.webhookSkipped(unsentImages) : '', unsentFiles > 0 ? T.filesSkipped(unsentFiles) : ''].filter(Boolean).join('，')
  } finally {
    await removeTempFiles(fitted.flatMap((f) => (f.ok && f.temp ? [f.path] : [])))
  }
  return { outputs: { items: [...items] }, ...(warning ? { warning } : {}), ...(receipt ? { receipt } : {}) }
}
