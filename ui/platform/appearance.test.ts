import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import * as bridge from '@/platform/testing/fake-bridge'
import {
  createFrameAppearanceSaver,
  defaultAppearance,
  libraryTilePx,
  loadAppearance,
  normalizeAppearance,
  saveAppearance,
  updateAppearance,
} from './appearance'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

type Settings = ReturnType<typeof defaultAppearance>

function preferDark(dark: boolean): void {
  window.matchMedia = ((q: string) => ({ matches: dark && q.includes('dark') })) as unknown as typeof window.matchMedia
}

beforeEach(() => {
  bridge.resetBridge()
  preferDark(false)
})
afterEach(() => vi.useRealTimers())

describe('normalizeAppearance', () => {
  it.each([
    ['agentWidth above the range', { canvasPanels: { agentWidth: 900 } }, (s: Settings) => s.canvasPanels.agentWidth, 720],
    ['agentWidth 1000', { canvasPanels: { agentWidth: 1000 } }, (s: Settings) => s.canvasPanels.agentWidth, 720],
    ['agentWidth below, rounded', { canvasPanels: { agentWidth: 120.4 } }, (s: Settings) => s.canvasPanels.agentWidth, 300],
    ['agentWidth rounded inside', { canvasPanels: { agentWidth: 450.6 } }, (s: Settings) => s.canvasPanels.agentWidth, 451],
    ['agentWidth text', { canvasPanels: { agentWidth: 'wide' } }, (s: Settings) => s.canvasPanels.agentWidth, 380],
    ['agentWidth infinite', { canvasPanels: { agentWidth: Infinity } }, (s: Settings) => s.canvasPanels.agentWidth, 380],
    ['generateMode matrix', { generateMode: 'matrix' }, (s: Settings) => s.generateMode, 'grid'],
    ['generateMode canvas', { generateMode: 'canvas' }, (s: Settings) => s.generateMode, 'canvas'],
    ['generateMode unknown', { generateMode: 'draw' }, (s: Settings) => s.generateMode, 'studio'],
    ['theme kept', { theme: 'dark' }, (s: Settings) => s.theme, 'dark'],
    ['theme unknown', { theme: 'sepia' }, (s: Settings) => s.theme, 'light'],
    ['sidebar icons', { sidebar: 'icons' }, (s: Settings) => s.sidebar, 'icons'],
    ['sidebar unknown', { sidebar: 'narrow' }, (s: Settings) => s.sidebar, 'expanded'],
    ['panel false', { canvasPanels: { minimap: false } }, (s: Settings) => s.canvasPanels.minimap, false],
    ['panel "false" stays on', { canvasPanels: { minimap: 'false' } }, (s: Settings) => s.canvasPanels.minimap, true],
    ['sideTab graphs', { canvasPanels: { sideTab: 'graphs' } }, (s: Settings) => s.canvasPanels.sideTab, 'graphs'],
    ['inspectorMode dock', { canvasPanels: { inspectorMode: 'dock' } }, (s: Settings) => s.canvasPanels.inspectorMode, 'dock'],
    ['chatPanels not an object', { chatPanels: 'x' }, (s: Settings) => s.chatPanels.list, true],
    ['chatTools off', { chatTools: 'off' }, (s: Settings) => s.chatTools, 'off'],
    ['chatTools unknown', { chatTools: 'always' }, (s: Settings) => s.chatTools, 'confirm'],
    ['chatChannel deepseek', { chatChannel: 'deepseek' }, (s: Settings) => s.chatChannel, 'deepseek'],
    ['textAssist trimmed', { textAssist: { modelId: '  gpt-x  ', channel: 'deepseek' } }, (s: Settings) => s.textAssist, { modelId: 'gpt-x', channel: 'deepseek' }],
    ['textAssist array', { textAssist: ['a'] }, (s: Settings) => s.textAssist, { modelId: '', channel: 'relay' }],
    ['aiWatermark false', { aiWatermark: false }, (s: Settings) => s.aiWatermark, false],
    ['aiWatermark 0 stays on', { aiWatermark: 0 }, (s: Settings) => s.aiWatermark, true],
    ['libraryView grid', { libraryView: 'grid' }, (s: Settings) => s.libraryView, 'grid'],
    ['libraryTile xl', { libraryTile: 'xl' }, (s: Settings) => s.libraryTile, 'xl'],
    ['libraryTile unknown', { libraryTile: 'xxl' }, (s: Settings) => s.libraryTile, 'm'],
    ['librarySearchElsewhere false', { librarySearchElsewhere: false }, (s: Settings) => s.librarySearchElsewhere, false],
    ['gridImageCompare only true', { gridImageCompare: 'true' }, (s: Settings) => s.gridImageCompare, false],
    ['gridImageCompare true', { gridImageCompare: true }, (s: Settings) => s.gridImageCompare, true],
    ['downloadMode folder', { downloadMode: 'folder' }, (s: Settings) => s.downloadMode, 'folder'],
    ['downloadFolder trimmed', { downloadFolder: ' /home/a/下载 ' }, (s: Settings) => s.downloadFolder, '/home/a/下载'],
    ['downloadFolder number', { downloadFolder: 5 }, (s: Settings) => s.downloadFolder, ''],
    ['shelfEnabled false', { shelfEnabled: false }, (s: Settings) => s.shelfEnabled, false],
  ])('%s', (_name, stored, pick, expected) => {
    expect(pick(normalizeAppearance(stored))).toEqual(expected)
  })

  it.each([
    ['an array', [1, 2]],
    ['null', null],
    ['a number', 7],
    ['a text', 'dark'],
  ])('%s gives every default', (_name, stored) => {
    expect(normalizeAppearance(stored)).toEqual(defaultAppearance())
  })

  it('drops unknown keys and keeps the field order of the record', () => {
    const s = normalizeAppearance({ zzz: 1, theme: 'dark', canvasPanels: { extra: true } })
    expect(Object.keys(s)).toEqual([
      'theme', 'sidebar', 'generateMode', 'canvasPanels', 'chatPanels', 'chatTools', 'chatChannel', 'textAssist',
      'aiWatermark', 'libraryView', 'libraryTile', 'librarySearchElsewhere', 'gridImageCompare', 'downloadMode',
      'downloadFolder', 'shelfEnabled',
    ])
    expect(s.canvasPanels).not.toHaveProperty('extra')
  })

  it('takes the default theme from the system preference', () => {
    preferDark(true)
    expect(defaultAppearance().theme).toBe('dark')
    expect(normalizeAppearance({ theme: 'light' }).theme).toBe('light')
  })

  it('maps tile sizes to pixels, unknown to 112', () => {
    expect(['s', 'm', 'l', 'xl', 'huge'].map(libraryTilePx)).toEqual([80, 112, 160, 220, 112])
  })
})

describe('loading and saving appearance.json', () => {
  it.each([
    ['missing file', undefined],
    ['unparsable file', bridge.BROKEN],
  ])('%s gives the defaults', async (_name, stored) => {
    bridge.memoryStore(stored === undefined ? {} : { 'appearance.json': stored })
    await expect(loadAppearance()).resolves.toEqual(defaultAppearance())
  })

  it('never rejects, even when the command fails outright', async () => {
    bridge.handle('read_data_json', () => {
      throw '无法读取'
    })
    await expect(loadAppearance()).resolves.toEqual(defaultAppearance())
  })

  it('saves the whole record and passes a write failure to the caller', async () => {
    const files = bridge.memoryStore()
    const s = { ...defaultAppearance(), theme: 'dark' as const }
    await saveAppearance(s)
    expect(files.get('appearance.json')).toEqual(s)
    bridge.handle('write_data_json', () => {
      throw '写入临时文件失败: disk full'
    })
    await expect(saveAppearance(s)).rejects.toBe('写入临时文件失败: disk full')
  })

  it('updates one field over what another owner last wrote', async () => {
    const files = bridge.memoryStore({
      'appearance.json': { theme: 'dark', libraryTile: 'xl', chatTools: 'off', strayKey: 1 },
    })
    await updateAppearance({ generateMode: 'canvas' })
    const stored = files.get('appearance.json') as Record<string, unknown>
    expect(stored).toMatchObject({ theme: 'dark', libraryTile: 'xl', chatTools: 'off', generateMode: 'canvas' })
    expect(stored).not.toHaveProperty('strayKey')
  })
})

describe('the frame saver', () => {
  it('writes theme and sidebar 300 ms after the last change, keeping other fields', async () => {
    vi.useFakeTimers()
    const files = bridge.memoryStore({ 'appearance.json': { libraryView: 'grid', theme: 'light' } })
    const saver = createFrameAppearanceSaver()
    saver.schedule({ theme: 'dark', sidebar: 'expanded' })
    await vi.advanceTimersByTimeAsync(200)
    saver.schedule({ theme: 'dark', sidebar: 'icons' })
    await vi.advanceTimersByTimeAsync(299)
    expect(bridge.commandsCalled()).not.toContain('write_data_json')
    await vi.advanceTimersByTimeAsync(1)
    expect(bridge.commandsCalled().filter((c) => c === 'write_data_json')).toHaveLength(1)
    expect(files.get('appearance.json')).toMatchObject({ theme: 'dark', sidebar: 'icons', libraryView: 'grid' })
  })

  it('ignores write errors and writes nothing once cancelled', async () => {
    vi.useFakeTimers()
    bridge.memoryStore()
    bridge.handle('write_data_json', () => {
      throw 'no space'
    })
    const saver = createFrameAppearanceSaver()
    saver.schedule({ theme: 'dark', sidebar: 'hidden' })
    await vi.advanceTimersByTimeAsync(300)
    expect(bridge.commandsCalled()).toContain('write_data_json')
    bridge.calls.length = 0
    saver.schedule({ theme: 'light', sidebar: 'hidden' })
    saver.cancel()
    await vi.advanceTimersByTimeAsync(1000)
    expect(bridge.calls).toHaveLength(0)
  })
})
