// The user's styles, brand kits and saved prompts, each in its own store file. Views
// read them again each time they open; nothing is held between visits.
import { dataFile } from '@/files/data-file'
import { makeId } from '@/files/media'
import { normalizeStyles } from '@/models/catalog'
import type { StylePreset } from '@/models/types'
import { brandTexts } from './texts'

export type { StylePreset }

export const STYLES_FILE = 'styles.json'
export const BRAND_KITS_FILE = 'brand-kits.json'
export const PROMPT_TEMPLATES_FILE = 'prompt-templates.json'
export const MAX_USER_STYLES = 30
export const MAX_KIT_COLORS = 8

export interface BrandKit {
  id: string
  /** The kit's number, given once at creation: "品牌 {slot}" names a kit left unnamed. */
  slot: number
  name: string
  /** "#rrggbb" colours. */
  colors: string[]
  /** Path of the stored logo image, or "". */
  logo: string
  /** What the kit adds to a prompt. */
  note: string
}

export interface BrandKitsFile {
  version: 1
  items: BrandKit[]
  defaultId: string
}

export interface PromptTemplate {
  id: string
  name: string
  text: string
  createdAt: number
}

export interface StylesFile {
  version: 1
  items: StylePreset[]
}

export interface PromptTemplatesFile {
  version: 1
  items: PromptTemplate[]
}

type Rec = Record<string, unknown>
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v)
const str = (v: unknown): string => (typeof v === 'string' ? v : '')
const itemsOf = (v: unknown): unknown[] => {
  if (Array.isArray(v)) return v
  if (isRec(v) && Array.isArray(v.items)) return v.items
  throw new Error('not a list')
}

// ---------- applying styles ----------

/** Blanks and the separators a fragment may carry at its ends ("水彩画，", "，通透的水彩晕染"). */
const FRAGMENT_EDGES = /^[\s,，、;；。.]+|[\s,，、;；。.]+$/g

/**
 * A style's or a kit's fragment without the blanks and separators at its ends, so that
 * where it meets the next one there is one separator: the join's. The user's own prompt
 * is never passed through here; it is only trimmed, its closing "。" kept.
 */
const fragment = (text: string | undefined): string => (text ?? '').replace(FRAGMENT_EDGES, '')

const joinNonEmpty = (parts: readonly string[], sep: string): string => parts.filter((p) => p !== '').join(sep)

/** The style's prefix, the trimmed prompt and the style's suffix, joined by ", "; without a style the trimmed prompt. */
export function applyStyle(prompt: string, style?: Pick<StylePreset, 'prefix' | 'suffix'> | null): string {
  if (!style) return prompt.trim()
  return joinNonEmpty([fragment(style.prefix), prompt.trim(), fragment(style.suffix)], ', ')
}

/** The base list, each style replaced by the overriding one of its id, then the overriding list's other styles. */
export function mergeStyles(base: readonly StylePreset[], overriding: readonly StylePreset[]): StylePreset[] {
  const byId = new Map(overriding.map((s) => [s.id, s]))
  const out = base.map((s) => byId.get(s.id) ?? s)
  const baseIds = new Set(base.map((s) => s.id))
  for (const s of overriding) if (!baseIds.has(s.id)) out.push(s)
  return out
}

/** The raw prompt and the kit's note on the next line, with the style applied. */
export function composePrompt(rawPrompt: string, brandNote: string, style?: StylePreset | null): string {
  return applyStyle(joinNonEmpty([rawPrompt.trim(), fragment(brandNote)], '\n'), style)
}

export function findStyle(styles: readonly StylePreset[], id: string | null | undefined): StylePreset | undefined {
  return id ? styles.find((s) => s.id === id) : undefined
}

// ---------- styles.json ----------

/** At most 30 valid styles; a user's example image may only be an https address. */
export function normalizeUserStyles(value: unknown): StylePreset[] {
  const styles = normalizeStyles(itemsOf(value)).slice(0, MAX_USER_STYLES)
  for (const s of styles) if (s.exampleUrl && !/^https:\/\//i.test(s.exampleUrl)) delete s.exampleUrl
  return styles
}

const stylesFile = dataFile<StylePreset[]>(STYLES_FILE, normalizeUserStyles, () => [])

/** The user's styles; an empty list when the file cannot be read. */
export function readUserStyles(): Promise<StylePreset[]> {
  return stylesFile.read()
}

/** Writes the list; a 31st style is refused before anything is written. */
export async function writeUserStyles(items: readonly StylePreset[]): Promise<void> {
  if (items.length > MAX_USER_STYLES) throw new Error(brandTexts.tooManyStyles)
  const file: StylesFile = { version: 1, items: normalizeUserStyles([...items]) }
  await stylesFile.write(file)
}

/** The check of one edited style: its problem text, or "" when it may be saved. */
export function styleProblem(style: Pick<StylePreset, 'name' | 'suffix'>): string {
  if (!style.name.trim()) return brandTexts.nameRequired
  if (!style.suffix.trim()) return brandTexts.suffixRequired
  return ''
}

// ---------- brand-kits.json ----------

const HEX = /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i

export function emptyBrandKits(): BrandKitsFile {
  return { version: 1, items: [], defaultId: '' }
}

/** Valid kits with unique ids and slots; a default that names no kit becomes "". */
export function normalizeBrandKits(value: unknown): BrandKitsFile {
  if (!isRec(value)) throw new Error('not a record')
  const file = emptyBrandKits()
  const ids = new Set<string>()
  const slots = new Set<number>()
  for (const raw of Array.isArray(value.items) ? value.items : []) {
    if (!isRec(raw)) continue
    let id = str(raw.id).trim()
    if (!id || ids.has(id)) id = makeId('kit')
    const slotRaw = raw.slot
    let slot = typeof slotRaw === 'number' && Number.isInteger(slotRaw) && slotRaw > 0 ? slotRaw : 0
    if (slot === 0 || slots.has(slot)) slot = freeSlot(slots)
    ids.add(id)
    slots.add(slot)
    file.items.push({
      id,
      slot,
      name: str(raw.name).trim(),
      colors: (Array.isArray(raw.colors) ? raw.colors : [])
        .map((c) => str(c).trim())
        .filter((c) => HEX.test(c))
        .slice(0, MAX_KIT_COLORS),
      logo: str(raw.logo).trim(),
      note: str(raw.note),
    })
  }
  const def = str(value.defaultId)
  file.defaultId = ids.has(def) ? def : ''
  return file
}

function freeSlot(taken: ReadonlySet<number>): number {
  let n = 1
  while (taken.has(n)) n++
  return n
}

const kitsFile = dataFile<BrandKitsFile>(BRAND_KITS_FILE, normalizeBrandKits, emptyBrandKits)

/** The brand kits file, normalised; the empty file when it cannot be read. */
export function readBrandKits(): Promise<BrandKitsFile> {
  return kitsFile.read()
}

export function writeBrandKits(file: BrandKitsFile): Promise<void> {
  return kitsFile.write(normalizeBrandKits(file))
}

export function newBrandKit(file: BrandKitsFile): BrandKit {
  return { id: makeId('kit'), slot: freeSlot(new Set(file.items.map((k) => k.slot))), name: '', colors: [], logo: '', note: '' }
}

export function kitName(kit: Pick<BrandKit, 'name' | 'slot'>): string {
  return kit.name.trim() || brandTexts.kitDefaultName(kit.slot)
}

/** Parses "#abc, #112233" into colours; throws the text naming the first bad one. */
export function parseKitColors(text: string): string[] {
  const parts = text
    .split(/[,，\s]+/)
    .map((p) => p.trim())
    .filter((p) => p !== '')
  for (const p of parts) if (!HEX.test(p)) throw new Error(brandTexts.badColor(p))
  return parts.slice(0, MAX_KIT_COLORS)
}

export function kitNote(file: BrandKitsFile, id: string | null | undefined): string {
  return (id ? file.items.find((k) => k.id === id)?.note : undefined) ?? ''
}

// ---------- prompt-templates.json ----------

export function normalizePromptTemplates(value: unknown): PromptTemplate[] {
  const out: PromptTemplate[] = []
  const ids = new Set<string>()
  for (const raw of itemsOf(value)) {
    if (!isRec(raw)) continue
    const text = str(raw.text)
    if (!text.trim()) continue
    let id = str(raw.id).trim()
    if (!id || ids.has(id)) id = makeId('prompt')
    ids.add(id)
    const createdAt = typeof raw.createdAt === 'number' && Number.isFinite(raw.createdAt) ? raw.createdAt : 0
    out.push({ id, name: str(raw.name).trim(), text, createdAt })
  }
  return out
}

const promptsFile = dataFile<PromptTemplate[]>(PROMPT_TEMPLATES_FILE, normalizePromptTemplates, () => [])

export function readPromptTemplates(): Promise<PromptTemplate[]> {
  return promptsFile.read()
}

export async function writePromptTemplates(items: readonly PromptTemplate[]): Promise<void> {
  const file: PromptTemplatesFile = { version: 1, items: normalizePromptTemplates([...items]) }
  await promptsFile.write(file)
}

export function newPromptTemplate(name: string, text: string, now = Date.now()): PromptTemplate {
  return { id: makeId('prompt'), name: name.trim(), text, createdAt: now }
}
