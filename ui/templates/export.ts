// Publishing a local template: the checks, the public pack whose file references are
// paths inside the zip (no local path of the user may leak into it), and the hand-over
// to the core, which zips and uploads.
import { invoke } from '@/platform/bridge'
import { saveTemplate } from './store'
import { submitTexts } from './texts'
import type { TemplateAsset, TemplatePack } from './types'

export const MAX_EXPORT_ASSETS = 40

export interface ExportFile {
  id: string
  path: string
  zipPath: string
}

export interface TemplateExport {
  pack: TemplatePack
  files: ExportFile[]
}

export interface SubmitReply {
  status?: string
  submissionId?: string
  [key: string]: unknown
}

export class TemplateExportError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'TemplateExportError'
  }
}

type Rec = Record<string, unknown>
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v)
const chars = (text: string, n: number) => [...text].slice(0, n).join('')

export function validateTemplateExport(pack: TemplatePack): string[] {
  const out: string[] = []
  if (chars((pack.name ?? '').trim(), 30) === '') out.push(submitTexts.noName)
  if (chars((pack.summary ?? '').trim(), 120) === '') out.push(submitTexts.noSummary)
  if (!Array.isArray(pack.inputs) || pack.inputs.length === 0) out.push(submitTexts.noInputs)
  if (Array.isArray(pack.assets) && pack.assets.length > MAX_EXPORT_ASSETS) out.push(submitTexts.tooManyAssets)
  return out
}

/** ".png", ".jpg", ".webp" or ".gif" by the type, else the name's own extension, else "". */
export function mimeExtension(type: string, name: string): string {
  const t = (type ?? '').toLowerCase()
  if (t.includes('png')) return '.png'
  if (t.includes('jpeg') || t.includes('jpg')) return '.jpg'
  if (t.includes('webp')) return '.webp'
  if (t.includes('gif')) return '.gif'
  return /\.[A-Za-z0-9]+$/.exec(name ?? '')?.[0] ?? ''
}

export function exportZipPath(asset: Pick<TemplateAsset, 'id' | 'mimeType' | 'name'>): string {
  return `assets/${asset.id}${mimeExtension(asset.mimeType, asset.name)}`
}

/**
 * A drive path, a network path, or any absolute Unix path: even one without a dot names
 * the user's home folder, and with it the user.
 */
export function looksLikeLocalPath(text: string): boolean {
  return /^[A-Za-z]:[\\/]/.test(text) || text.startsWith('\\\\') || text.startsWith('/')
}

/** A deep copy with file references moved into the zip, other local paths and local-only state emptied. */
export function exportPackPaths(value: unknown, map: ReadonlyMap<string, string>): unknown {
  if (Array.isArray(value)) return value.map((v) => exportPackPaths(v, map))
  if (!isRec(value)) return value
  const out: Rec = {}
  for (const [key, v] of Object.entries(value)) {
    if ((key === 'path' || key === 'example') && typeof v === 'string') {
      out[key] = map.get(v) ?? (v !== '' && looksLikeLocalPath(v) ? '' : v)
    } else if (key === 'imageHistory') out[key] = []
    else if ((key === 'dataUrl' || key === 'dir') && typeof v === 'string') out[key] = ''
    else out[key] = exportPackPaths(v, map)
  }
  return out
}

export function exportTemplatePack(template: TemplatePack): TemplateExport {
  const problems = validateTemplateExport(template)
  if (problems.length > 0) throw new TemplateExportError(problems[0])
  const assets = Array.isArray(template.assets) ? template.assets : []
  const notes = new Map<string, string>()
  const files: ExportFile[] = []
  for (const a of assets) {
    if (!a.path) continue
    const zipPath = exportZipPath(a)
    notes.set(a.path, zipPath)
    files.push({ id: a.id, path: a.path, zipPath })
  }
  const copy = JSON.parse(JSON.stringify(template)) as Rec
  for (const key of ['submission', 'favorite', 'tags', 'modelOverrides']) delete copy[key]
  const pack = exportPackPaths(copy, notes) as Rec
  pack.assets = assets.map((a) => ({ ...a, path: notes.get(a.path) ?? exportZipPath(a) }))
  if (template.cover) pack.cover = notes.get(template.cover) ?? ''
  return { pack: pack as unknown as TemplatePack, files }
}

/** Submits the template for review and keeps the service's answer in its `submission`. */
export async function submitTemplate(template: TemplatePack): Promise<SubmitReply> {
  const { pack, files } = exportTemplatePack(template)
  const reply = await invoke<SubmitReply>('template_submit', {
    pack,
    files: files.map((f) => ({ id: f.id, path: f.path, zipPath: f.zipPath })),
    name: template.name,
    summary: template.summary,
  })
  const now = Date.now()
  const saved = JSON.parse(JSON.stringify(template)) as TemplatePack
  saved.submission = { id: String(reply?.submissionId ?? ''), status: String(reply?.status ?? ''), updatedAt: now }
  saved.updatedAt = now
  await saveTemplate(saved)
  return reply
}

export interface SubmitChecks {
  /** The account profile, none until read or when it cannot be. */
  profile: { mode?: string; email?: string } | null
  sessionOk: boolean
  pending: boolean
}

/** Why the template cannot be submitted now, the first reason that applies; "" when it can. */
export function submitBlocker(pack: TemplatePack, checks: SubmitChecks): string {
  if (checks.profile?.mode === 'local') return submitTexts.localMode
  if (!checks.profile || (checks.profile.email ?? '').trim() === '') return submitTexts.verifyEmail
  if (!checks.sessionOk) return submitTexts.verifyAgain
  if (checks.pending) return submitTexts.pending
  return validateTemplateExport(pack)[0] ?? ''
}

/** The dialog's notes on what a published template does by itself. */
export function submitHints(pack: Pick<TemplatePack, 'flags'>): string[] {
  const out: string[] = []
  if (pack.flags?.confirmAutoPass) out.push(submitTexts.autoPass)
  if ((pack.flags?.maxDelaySec ?? 0) > 0) out.push(submitTexts.delay(pack.flags.maxDelaySec))
  return out
}
