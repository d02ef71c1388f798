// appearance.json: every user-visible setting of every feature, one record.
// Each feature owns its own fields and changes them with updateAppearance (load,
// merge, save); only the frame debounces its two fields (theme and sidebar).
import { invoke } from './bridge'

export const APPEARANCE_FILE = 'appearance.json'

export type Theme = 'light' | 'dark'
export type SidebarState = 'expanded' | 'icons' | 'hidden'
export type GenerateMode = 'studio' | 'grid' | 'canvas'
export type ChannelChoice = 'relay' | 'deepseek'
export type LibraryTile = 's' | 'm' | 'l' | 'xl'

export interface AppearanceSettings {
  theme: Theme
  sidebar: SidebarState
  generateMode: GenerateMode
  canvasPanels: {
    library: boolean
    inspector: boolean
    minimap: boolean
    sideTab: 'nodes' | 'graphs'
    inspectorMode: 'float' | 'dock'
    agentWidth: number
  }
  chatPanels: { list: boolean }
  chatTools: 'off' | 'auto' | 'confirm'
  chatChannel: ChannelChoice
  textAssist: { modelId: string; channel: ChannelChoice }
  aiWatermark: boolean
  libraryView: 'list' | 'grid'
  libraryTile: LibraryTile
  librarySearchElsewhere: boolean
  gridImageCompare: boolean
  downloadMode: 'ask' | 'folder'
  downloadFolder: string
  shelfEnabled: boolean
}

/** The generate page's tabs, in order. */
export const GENERATE_MODES: readonly { id: GenerateMode; label: string }[] = [
  { id: 'studio', label: '常规' },
  { id: 'grid', label: '多维表' },
  { id: 'canvas', label: '画布流' },
]

/** The library's tile sizes, in order. */
export const LIBRARY_TILES: readonly { id: LibraryTile; label: string; px: number }[] = [
  { id: 's', label: '小', px: 80 },
  { id: 'm', label: '中', px: 112 },
  { id: 'l', label: '大', px: 160 },
  { id: 'xl', label: '特大', px: 220 },
]

export function libraryTilePx(tile: unknown): number {
  return LIBRARY_TILES.find((t) => t.id === tile)?.px ?? 112
}

export const AGENT_WIDTH_MIN = 300
export const AGENT_WIDTH_MAX = 720
export const AGENT_WIDTH_DEFAULT = 380

export function systemPrefersDark(): boolean {
  try {
    return typeof window !== 'undefined' && window.matchMedia?.('(prefers-color-scheme: dark)').matches === true
  } catch {
    return false
  }
}

export function defaultAppearance(): AppearanceSettings {
  return normalizeAppearance(undefined)
}

type Rec = Record<string, unknown>

function isRec(v: unknown): v is Rec {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function oneOf<T extends string>(v: unknown, allowed: readonly T[], fallback: T): T {
  return allowed.includes(v as T) ? (v as T) : fallback
}

function trimmedText(v: unknown): string {
  return typeof v === 'string' ? v.trim() : ''
}

function agentWidth(v: unknown): number {
  if (typeof v !== 'number' || !Number.isFinite(v)) return AGENT_WIDTH_DEFAULT
  return Math.min(AGENT_WIDTH_MAX, Math.max(AGENT_WIDTH_MIN, Math.round(v)))
}

function generateMode(v: unknown): GenerateMode {
  if (v === 'grid' || v === 'matrix') return 'grid'
  return v === 'canvas' ? 'canvas' : 'studio'
}

/** Turns any stored value into valid settings; unknown keys are dropped. */
export function normalizeAppearance(value: unknown): AppearanceSettings {
  const s = isRec(value) ? value : {}
  const canvas = isRec(s.canvasPanels) ? s.canvasPanels : {}
  const chat = isRec(s.chatPanels) ? s.chatPanels : {}
  const assist = isRec(s.textAssist) ? s.textAssist : {}
  return {
    theme: oneOf(s.theme, ['light', 'dark'], systemPrefersDark() ? 'dark' : 'light'),
    sidebar: oneOf(s.sidebar, ['expanded', 'icons', 'hidden'], 'expanded'),
    generateMode: generateMode(s.generateMode),
    canvasPanels: {
      library: canvas.library !== false,
      inspector: canvas.inspector !== false,
      minimap: canvas.minimap !== false,
      sideTab: canvas.sideTab === 'graphs' ? 'graphs' : 'nodes',
      inspectorMode: canvas.inspectorMode === 'dock' ? 'dock' : 'float',
      agentWidth: agentWidth(canvas.agentWidth),
    },
    chatPanels: { list: chat.list !== false },
    chatTools: oneOf(s.chatTools, ['off', 'auto', 'confirm'], 'confirm'),
    chatChannel: s.chatChannel === 'deepseek' ? 'deepseek' : 'relay',
    textAssist: {
      modelId: trimmedText(assist.modelId),
      channel: assist.channel === 'deepseek' ? 'deepseek' : 'relay',
    },
    aiWatermark: s.aiWatermark !== false,
    libraryView: s.libraryView === 'grid' ? 'grid' : 'list',
    libraryTile: oneOf(s.libraryTile, ['s', 'm', 'l', 'xl'], 'm'),
    librarySearchElsewhere: s.librarySearchElsewhere !== false,
    gridImageCompare: s.gridImageCompare === true,
    downloadMode: s.downloadMode === 'folder' ? 'folder' : 'ask',
    downloadFolder: trimmedText(s.downloadFolder),
    shelfEnabled: s.shelfEnabled !== false,
  }
}

/** Never rejects: a missing, unreadable or broken file gives the defaults. */
export async function loadAppearance(): Promise<AppearanceSettings> {
  try {
    return normalizeAppearance(await invoke<unknown>('read_data_json', { fileName: APPEARANCE_FILE }))
  } catch {
    return defaultAppearance()
  }
}

/** Writes the whole record; errors go to the caller. */
export async function saveAppearance(settings: AppearanceSettings): Promise<void> {
  await invoke('write_data_json', { fileName: APPEARANCE_FILE, value: settings })
}

/** Reads the file again, puts the changed fields over it and saves the whole record. */
export async function updateAppearance(change: Partial<AppearanceSettings>): Promise<AppearanceSettings> {
  const next = normalizeAppearance({ ...(await loadAppearance()), ...change })
  await saveAppearance(next)
  return next
}

export const FRAME_SAVE_DELAY_MS = 300

/**
 * The frame's delayed write of theme and sidebar: every call restarts the timer, and
 * the last values are merged into the file when it fires. Errors are ignored.
 */
export function createFrameAppearanceSaver(delayMs = FRAME_SAVE_DELAY_MS) {
  let timer: ReturnType<typeof setTimeout> | undefined
  return {
    schedule(fields: Pick<AppearanceSettings, 'theme' | 'sidebar'>): void {
      if (timer !== undefined) clearTimeout(timer)
      timer = setTimeout(() => {
        timer = undefined
        updateAppearance({ theme: fields.theme, sidebar: fields.sidebar }).catch(() => {})
      }, delayMs)
    },
    cancel(): void {
      if (timer !== undefined) clearTimeout(timer)
      timer = undefined
    },
  }
}
