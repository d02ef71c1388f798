// Every page and every view of it, opened the way a new user opens them, against a real
// `lumavesta serve` in local mode: at 1024×640 in both themes, no uncaught error and no
// console error, no control that scrolling cannot bring into the window, no text cut by
// its box and no text drawn over another. The data a view needs is made through the page
// (a library root, a grid row, a canvas, templates saved from them) or put on disk as a
// user's earlier sessions would have left it (pictures in a folder, history entries, one
// image model in the model list).
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { checkLook, chooseModule, openGenerate, settled, shotDir, showTheme, SMALL_VIEWPORT, startApp, watchPageErrors, type RunningApp } from './harness'

/** A text entry's answer of many lines, longer than any row or sheet shows at once. */
const LONG_TEXT = Array.from({ length: 12 }, (_, i) => `第 ${i + 1} 段：秋日限定，温暖上新。把傍晚带回家，让一杯热茶陪你读完这一页长长的文案。`).join('\n')
const IMAGE_MODEL = { id: 'gpt-image-2', label: 'gpt-image-2', alias: 'GPT Image', vendor: 'gpt', vendorLabel: 'GPT', mode: 'image', providerKind: 'openai-image' }

let app: RunningApp
let page: Page
let scratch: string
let root: string
let dataDir: string
let pageErrors: () => string[]
let picture: Buffer
/** What the views opened so far showed wrong, one line each. */
const faults: string[] = []
/** The theme the next view is looked at first: alternating saves a switch per view. */
let first: 'light' | 'dark' = 'light'

beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'lv-e2e-sweep-'))
  root = join(scratch, 'library')
  dataDir = join(scratch, 'data')
  mkdirSync(dataDir)
  writeFileSync(join(dataDir, 'models.prefs.json'), JSON.stringify({ version: 2, models: [IMAGE_MODEL] }))
  app = await startApp({ viewport: SMALL_VIEWPORT, dataDir, env: { LUMAVESTA_SERVICE_URL: '' } })
  page = app.page
  pageErrors = watchPageErrors(page)
  await page.waitForSelector('[data-home]')
  await endTransitionsAtOnce()
  picture = Buffer.from(await page.evaluate(drawPicture, [240, 180] as [number, number]), 'base64')
  for (const rel of ['海报/海报-1.png', '海报/海报-2.png', '海报/海报-3.png', '海报/草图/草图-1.png', '海报/说明.txt', '海报/片段.mp4']) {
    mkdirSync(join(root, rel, '..'), { recursive: true })
    writeFileSync(join(root, rel), rel.endsWith('.png') ? picture : '说明')
  }
})

afterAll(async () => {
  await app?.stop()
  if (scratch) rmSync(scratch, { recursive: true, force: true })
})

/**
 * What the sweep looks at is each view as it settles: transitions (a theme's colours
 * cross-fading, a sheet coming in) end at once instead of being waited out, which halves
 * its time. Animations stay as they are.
 */
async function endTransitionsAtOnce(): Promise<void> {
  await page.addStyleTag({ content: '*, *::before, *::after { transition-duration: 0s !important; transition-delay: 0s !important }' })
}

/** A PNG of two colours, as base64; runs in the page. */
function drawPicture([w, h]: [number, number]): string {
  const canvas = document.createElement('canvas')
  canvas.width = w
  canvas.height = h
  const ctx = canvas.getContext('2d') as CanvasRenderingContext2D
  ctx.fillStyle = '#2980b9'
  ctx.fillRect(0, 0, w, h)
  ctx.fillStyle = '#e67e22'
  ctx.fillRect(w / 4, h / 4, w / 2, h / 2)
  return canvas.toDataURL('image/png').split(',')[1]
}

/** Looks the view over in both themes and notes what is wrong; the test fails on them at its end. */
async function look(name: string): Promise<void> {
  const themes = first === 'light' ? (['light', 'dark'] as const) : (['dark', 'light'] as const)
  first = themes[1]
  for (const theme of themes) {
    await showTheme(page, theme)
    await settled(page)
    await checkLook(page, `${name} (${theme})`, { overlaps: true }).catch((e: Error) => faults.push(e.message))
    if (shotDir) await page.screenshot({ path: join(shotDir, `sweep-${name}-${theme}.png`) })
  }
  for (const e of pageErrors()) faults.push(`${name}: ${e}`)
  // A list or menu that opens over the title bar covers the window's own controls.
  const overBar = await page.evaluate(() => {
    const bar = document.querySelector('[data-title-bar]')?.getBoundingClientRect().bottom ?? 0
    return [...document.querySelectorAll('[role="listbox"], [role="menu"]')]
      .filter((el) => {
        const r = el.getBoundingClientRect()
        return r.height > 0 && r.top < bar - 0.5
      })
      .map((el) => el.getAttribute('aria-label') ?? el.getAttribute('role'))
  })
  for (const what of overBar) faults.push(`${name}: the ${what} list opens over the title bar`)
}

/**
 * Notes every element of `selector` whose text has less than 4.5:1 contrast with what lies
 * behind it in both themes: small text that carries information. The background is the
 * element's and its ancestors' colours laid over each other up to the first opaque one.
 */
async function readable(name: string, selector: string): Promise<void> {
  for (const theme of ['light', 'dark'] as const) {
    await showTheme(page, theme)
    await settled(page)
    const low = await page.evaluate((sel) => {
      const rgba = (c: string) => {
        const n = (c.match(/[\d.]+/g) ?? []).map(Number)
        // "color(srgb r g b / a)" gives 0–1 channels, "rgb(…)" 0–255.
        const scale = c.startsWith('color(') ? 255 : 1
        return { r: n[0] * scale, g: n[1] * scale, b: n[2] * scale, a: n[3] ?? 1 }
      }
      const over = (top: ReturnType<typeof rgba>, under: ReturnType<typeof rgba>) => ({
        r: top.r * top.a + under.r * (1 - top.a),
        g: top.g * top.a + under.g * (1 - top.a),
        b: top.b * top.a + under.b * (1 - top.a),
        a: 1,
      })
      const lum = (c: ReturnType<typeof rgba>) =>
        [c.r, c.g, c.b]
          .map((v) => v / 255)
          .map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
          .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0)
      const out: string[] = []
      for (const el of document.querySelectorAll(sel)) {
        if (!(el as HTMLElement).innerText?.trim()) continue
        const layers: ReturnType<typeof rgba>[] = []
        for (let a: Element | null = el; a; a = a.parentElement) {
          const bg = rgba(getComputedStyle(a).backgroundColor)
          if (bg.a > 0) layers.push(bg)
          if (bg.a >= 1) break
        }
        let back = rgba(getComputedStyle(document.querySelector('#app > *') ?? document.body).backgroundColor)
        for (const l of layers.reverse()) back = over(l, back)
        const text = over(rgba(getComputedStyle(el).color), back)
        const [hi, lo] = [lum(text), lum(back)].sort((x, y) => y - x)
        const ratio = (hi + 0.05) / (lo + 0.05)
        if (ratio < 4.5) out.push(`"${(el as HTMLElement).innerText.trim().slice(0, 24)}" ${ratio.toFixed(2)}:1`)
      }
      return out
    }, selector)
    for (const l of low) faults.push(`${name} (${theme}): ${selector} reads at ${l}, under 4.5:1`)
  }
  await showTheme(page, 'light')
}

/** The faults noted so far, cleared. */
function noted(): string[] {
  return faults.splice(0)
}

async function openPage(id: string, ready: string): Promise<void> {
  await page.click(`nav[data-sidebar] button[data-page="${id}"]`)
  await page.waitForSelector(ready)
}

/**
 * Clicks `button`, looks at what it opened once `ready` shows, and closes it with Escape
 * (or `close`) until `ready` is gone.
 */
async function opened(name: string, button: string, ready: string, close: () => Promise<void> = () => page.keyboard.press('Escape')): Promise<void> {
  await shown(name, button, ready)
  await close()
  await page.waitForSelector(ready, { state: 'detached' })
}

/** Clicks `button` and looks at the view once `ready` shows. */
async function shown(name: string, button: string, ready: string): Promise<void> {
  await page.click(button)
  await page.waitForSelector(ready)
  await look(name)
}

const SHEET = '[data-workflow-overlay] [role="dialog"]'
const LIST = '[role="listbox"], [role="menu"]'

describe('the sweep at 1024×640', () => {
  // A view left open by a failed test would cover the next one's buttons.
  let started = false
  beforeEach(async () => {
    if (started) {
      await page.reload()
      await page.waitForSelector('[data-home]')
      await endTransitionsAtOnce()
    }
    started = true
  })

  it('the pages as a new user first opens them, the frame’s panels and the sidebar folded', { timeout: 120_000 }, async () => {
    await look('home')
    await readable('home', '[data-entry] .hint')
    await readable('sidebar', '[data-sidebar] [data-version]')
    for (const mode of ['studio', 'grid', 'canvas'] as const) {
      await openGenerate(page, mode)
      if (mode === 'grid') await page.waitForSelector('[data-grid][data-loaded]')
      if (mode === 'canvas') await page.waitForSelector('[data-canvas-workbench][data-loaded]')
      await look(`generate-${mode}`)
    }
    await openPage('chat', '[data-chat-page][data-loaded]')
    await look('chat')
    await openPage('templates', '[data-templates-page][data-tab="local"]')
    await look('templates-local')
    await shown('templates-market', '[data-templates-tabs] [data-value="market"]', '[data-templates-page][data-tab="market"]')
    await page.click('[data-templates-tabs] [data-value="local"]')
    await openPage('history', '[data-history-page]')
    await look('history-empty')
    await openPage('library', '[data-library-page][data-phase="setup"]')
    await look('library-setup')
    // A root stored where a library may no longer be (a folder of the app's data).
    mkdirSync(join(dataDir, 'Library'), { recursive: true })
    writeFileSync(join(dataDir, 'library.json'), JSON.stringify({ version: 1, root: join(dataDir, 'Library'), favorites: [] }))
    await openPage('history', '[data-history-page]')
    await openPage('library', '[data-library-page][data-phase="error"]')
    await look('library-error')
    rmSync(join(dataDir, 'library.json'))
    await openPage('brand', '[data-brand-page][data-loaded]')
    await look('brand')
    await openPage('nearby', '[data-nearby-page]')
    await look('nearby')
    await openPage('account', '[data-account]')
    await look('account')

    // Each panel closed by its own "完成".
    await opened('feedback', '[data-feedback-entry]', '[data-feedback-host]', () => page.click('[data-feedback-host] [data-sheet-done]'))
    await opened('notices', '[data-notice-bell]', '[data-notices-host]', () => page.click('[data-notices-host] [data-sheet-done]'))
    await shown('sidebar-icons', '[data-sidebar] [data-collapse]', '.app-frame[data-sidebar="icons"]')
    await shown('sidebar-hidden', '[data-sidebar] [data-collapse]', '.app-frame[data-sidebar="hidden"]')
    await page.click('[data-reveal-sidebar]')
    await page.waitForSelector('.app-frame[data-sidebar="icons"]')
    await page.click('[data-sidebar] [data-expand]')
    await page.waitForSelector('.app-frame[data-sidebar="expanded"]')
    // Stored a moment after the last change: the next test starts on a reload.
    await expect.poll(() => JSON.parse(readFileSync(join(dataDir, 'appearance.json'), 'utf8')).sidebar).toBe('expanded')
    expect(noted()).toEqual([])
  })

  it('the studio’s pickers and menus, a grid row and its cells, a canvas with nodes, and their sheets', { timeout: 180_000 }, async () => {
    await openGenerate(page, 'studio')
    await page.waitForSelector('[data-studio][data-loaded]')
    // Offered once a prompt is saved on the brand page.
    expect(await page.isDisabled('[data-studio-saved-prompts]')).toBe(true)
    await opened('studio-models', '[data-model-picker]', '[data-model-picker-list]')
    await page.click('[data-model-picker]')
    await page.click('[data-model-option="gpt-image-2"]')
    await look('studio-with-model')
    // The count's options share the whole track.
    const track = await page.$eval('[data-studio-count]', (el) => {
      const r = el.getBoundingClientRect()
      const last = [...el.querySelectorAll('[role="radio"]')].at(-1)!.getBoundingClientRect()
      return Math.round(r.right - last.right)
    })
    if (track > 4) faults.push(`studio: the count's track has ${track} px empty after its last option`)
    // Halfway down the window the style list opens upwards, where it has less room than its styles need.
    await page.$eval('[data-studio-style]', (el) => el.scrollIntoView({ block: 'center' }))
    await page.click('[data-studio-style]')
    await page.waitForSelector(LIST)
    const more = await page.evaluate(() => {
      const view = document.querySelector('[role="listbox"] [data-reka-select-viewport]')!
      return [view.scrollHeight > view.clientHeight + 1, document.querySelector('[data-select-more="down"]') !== null]
    })
    if (more[0] && !more[1]) faults.push('studio-styles: styles lie below the list’s fold with nothing to show it')
    await look('studio-styles')
    await page.keyboard.press('Escape')
    await page.waitForSelector(LIST, { state: 'detached' })
    await opened('studio-kits', '[data-studio-kit]', LIST)
    await page.click('[data-studio-mode] [data-value="reference"]')
    await look('studio-reference')
    await page.click('[data-studio-mode] [data-value="text"]')

    await openGenerate(page, 'grid')
    await page.waitForSelector('[data-grid][data-loaded]')
    await page.click('[data-grid-add-row]')
    const row = (await page.locator('[data-row]').first().getAttribute('data-row')) as string
    await look('grid-row')
    await opened('grid-cell-modules', `[data-row="${row}"] [data-cell="0"] [data-cell-module]`, LIST)
    await chooseModule(page, row, 0, '单行文本')
    await page.fill(`[data-row="${row}"] [data-cell="0"] [data-cell-text]`, '海边的灯塔')
    await chooseModule(page, row, 1, 'AI 生图')
    await chooseModule(page, row, 2, '图片输出')
    await look('grid-row-filled')
    await page.locator(`[data-row="${row}"]`).getByRole('button', { name: '存为模板' }).click()
    await page.waitForSelector('[data-save-template]')
    await look('grid-save-template')
    await page.fill('[data-template-name]', '灯塔配图')
    await page.fill('[data-template-summary]', '写一句画面，出一张灯塔图')
    await page.click('[data-save-template] [data-slot] [data-slot-others]')
    await page.click('[data-pick-cover]')
    await page.fill('#lv-path-prompt', join(root, '海报/海报-1.png'))
    await shown('grid-save-template-filled', '[data-path-confirm]', '[data-template-cover]')
    await page.click('[data-save-confirm]')
    await page.waitForSelector('[data-save-template]', { state: 'detached' })

    await openGenerate(page, 'canvas')
    await page.waitForSelector('[data-canvas-workbench][data-loaded]')
    await page.click('[data-canvas-first]')
    for (const type of ['input.text', 'ai.image', 'output.preview']) await page.click(`[data-palette-item="${type}"]`)
    await page.waitForFunction(() => document.querySelectorAll('[data-canvas-node]').length === 3)
    await look('canvas-nodes')
    await shown('canvas-inspector', '[data-node-type="ai.image"]', '[data-inspector-node]')
    // With a model the inspector grows; the minimap in the pane's corner stays clear of it.
    await page.click('[data-inspector] [data-model-picker]')
    await page.click('[data-model-option="gpt-image-2"]')
    await look('canvas-inspector-model')
    const apart = await page.evaluate(() => {
      const [a, b] = ['[data-canvas-inspector]', '[data-canvas-minimap]'].map((s) => document.querySelector(s)!.getBoundingClientRect())
      return a.bottom <= b.top || b.bottom <= a.top || a.right <= b.left || b.right <= a.left
    })
    if (!apart) faults.push('canvas: the minimap lies over the inspector')
    await shown('canvas-graph-list', '[data-canvas-side-tabs] [data-value="graphs"]', '[data-graph-list]')
    await page.dblclick('[data-graph-list] [data-graph-name]')
    await page.waitForSelector('[data-graph-rename-field]')
    await look('canvas-graph-rename')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-graph-rename-field]', { state: 'detached' })
    await opened('canvas-save-template', '[data-canvas-save-template]', '[data-save-template]')
    expect(noted()).toEqual([])
  })

  it('the library in list and thumbnail views, after a sub-folder change and after coming back, with its sheets and menus', { timeout: 120_000 }, async () => {
    await openPage('library', '[data-library-page][data-phase="setup"]')
    await shown('library-path-prompt', '[data-setup-choose]', '[data-path-prompt-form]')
    await page.fill('#lv-path-prompt', root)
    await page.click('[data-path-confirm]')
    await page.waitForSelector('[data-library-page][data-phase="ready"] [data-entry="海报"]')
    const entries = page.locator('[data-main-panel] [data-entry]')
    const shows = async (rel: string) => {
      await page.waitForFunction((rel) => document.querySelector(`[data-crumbs] [aria-current="page"]`)?.getAttribute('data-crumb') === rel, rel)
      // A blank pane is the fault this looks for: give it time to fill, then say so.
      await expect.poll(() => entries.count(), { timeout: 5000 }).toBeGreaterThan(0)
    }
    await page.click('[data-main-panel] [data-entry="海报"]')
    await shows('海报')
    await look('library-list')
    await page.hover('[data-view="grid"]')
    await page.waitForSelector('[data-tile-card]')
    await look('library-tile-sizes')
    await page.click('[data-view="grid"]')
    await page.waitForSelector('[data-library-items][data-layout="grid"]')
    await page.mouse.move(600, 500)
    await shows('海报')
    await look('library-grid')
    const sub = page.locator('[data-tree-panel] [data-tree-node="海报/草图"] [data-tree-label]')
    if (!(await sub.isVisible())) await page.click('[data-tree-panel] [data-tree-node="海报"] > [data-tree-row] [data-tree-chevron]')
    await sub.click()
    await shows('海报/草图').catch((e: Error) => faults.push(`library-grid after a sub-folder change shows no entries: ${e.message.split('\n')[0]}`))
    await look('library-grid-subfolder')
    await openPage('history', '[data-history-page]')
    await openPage('library', '[data-library-page][data-phase="ready"]')
    await shows('海报/草图').catch((e: Error) => faults.push(`library-grid after coming back shows no entries: ${e.message.split('\n')[0]}`))
    await look('library-grid-again')
    await page.click('[data-view="list"]')
    await page.waitForSelector('[data-library-items][data-layout="rows"]', { timeout: 5000 }).catch(() => faults.push('the list view did not come back'))

    await page.click('[data-crumb="海报"]')
    await shows('海报')
    await page.click('[data-search-button]')
    await page.locator('[data-search-input]').pressSequentially('海报')
    await page.waitForSelector('[data-library-page][data-results="true"]')
    await look('library-search')
    await page.locator('[data-search-input]').press('Escape')
    await page.waitForSelector('[data-library-page][data-results="false"]')
    const entry = (rel: string) => `[data-main-panel] [data-entry="${rel}"]`
    await page.hover(entry('海报/海报-1.png'))
    await opened('library-menu', `${entry('海报/海报-1.png')} [data-more]`, '[data-library-menu]')
    for (const [item, sheet] of [['rename', 'rename'], ['move', 'move'], ['delete', 'delete']] as const) {
      await page.hover(entry('海报/海报-1.png'))
      await page.click(`${entry('海报/海报-1.png')} [data-more]`)
      await opened(`library-${sheet}`, `[data-menu-item="${item}"]`, `[data-sheet="${sheet}"]`)
    }
    await opened('library-new-folder', '[data-new-folder]', '[data-sheet="new-folder"]')
    await opened('library-image', entry('海报/海报-1.png'), '[data-image-detail]')
    await opened('library-video', entry('海报/片段.mp4'), SHEET)
    await opened('library-file', entry('海报/说明.txt'), SHEET)
    expect(noted()).toEqual([])
  })

  it('history with an image and a text entry, their sheets, the viewer and the editor', { timeout: 120_000 }, async () => {
    const outputs = join(dataDir, 'outputs')
    mkdirSync(outputs, { recursive: true })
    writeFileSync(join(outputs, 'gen-1.png'), picture)
    const now = Date.now()
    writeFileSync(
      join(dataDir, 'history.json'),
      JSON.stringify([
        { id: 'studio-1', kind: 'image', title: '海边的橘猫，黄昏', createdAt: now - 60_000, resultText: null, resultPath: join(outputs, 'gen-1.png'), source: 'studio' },
        // Long, as a chat answer often is: its rows and its sheet show some of it.
        { id: 'chat-1', kind: 'text', title: '新品文案', createdAt: now - 3_600_000, resultText: LONG_TEXT, resultPath: null, source: 'chat' },
        { id: 'chat-0', kind: 'text', title: '上周的标语', createdAt: now - 7_200_000, resultText: '把傍晚带回家。', resultPath: null, source: 'chat' },
      ]),
    )
    await openPage('history', '[data-history-page] [data-history-row]')
    await look('history')
    await page.locator('[data-history-row]').nth(0).click()
    await page.waitForSelector('[data-image-detail] [data-pane-image="shown"]')
    await look('history-image-sheet')
    await opened('history-viewer', '[data-pane-image="shown"]', '[data-lightbox-image]')
    await shown('image-editor', '[data-detail-edit]', '[data-image-editor][data-ready="true"]')
    await opened('image-editor-save', '[data-editor-save]', '[data-save="shelf"]')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-image-editor]', { state: 'detached' })
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-image-detail]', { state: 'detached' })
    await page.locator('[data-history-row]').nth(1).click()
    await page.waitForSelector('[data-detail-caption]')
    await look('history-text-sheet')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-workflow-overlay]', { state: 'detached' })
    // A short text's sheet is as short as what it says.
    await page.locator('[data-history-row]').nth(2).click()
    await page.waitForSelector('[data-detail-caption]')
    await look('history-short-text-sheet')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-workflow-overlay]', { state: 'detached' })
    expect(noted()).toEqual([])
  })

  it('chat with conversations kept from earlier sessions, one with a tool card, and the question before deleting one', async () => {
    const outputs = join(dataDir, 'outputs')
    mkdirSync(outputs, { recursive: true })
    writeFileSync(join(outputs, 'gen-chat.png'), picture)
    mkdirSync(join(dataDir, 'chats'), { recursive: true })
    const chat = (id: string, title: string, messages: unknown[]) => writeFileSync(join(dataDir, 'chats', `${id}.json`), JSON.stringify({ version: 1, id, title, createdAt: 1, messages }))
    chat('chat-poster', '画一张灯塔海报发到群里', [
      { id: 'm1', role: 'user', text: '画一张灯塔海报发到群里' },
      { id: 'm2', role: 'assistant', text: '我来运行「发群海报」。', toolCalls: [{ id: 'c1', name: 'canvas_g', arguments: '{"input":"灯塔"}' }] },
      {
        id: 'm3',
        role: 'tool',
        toolCallId: 'c1',
        run: { toolName: 'canvas_g', title: '运行画布「发群海报」', input: '灯塔', status: 'done', text: '', images: [join(outputs, 'gen-chat.png')], sent: ['已发送 · 钉钉 · 文字 1 条 · 图片 1 张'] },
      },
      { id: 'm4', role: 'assistant', text: '海报画好了，也发到群里了。' },
      { id: 'm5', role: 'user', text: '再画一张竖版的' },
      { id: 'm6', role: 'assistant', text: '', toolCalls: [{ id: 'c2', name: 'canvas_g', arguments: '{"input":"竖版灯塔"}' }] },
      // Under way when the page was reloaded: it reads as interrupted by that.
      { id: 'm7', role: 'tool', toolCallId: 'c2', run: { toolName: 'canvas_g', title: '运行画布「发群海报」', input: '竖版灯塔', status: 'running', text: '', images: [] } },
    ])
    chat('chat-code', '写一段打招呼的代码', [
      { id: 'm1', role: 'user', text: '写一段打招呼的代码' },
      { id: 'm2', role: 'assistant', text: '```ts\nconst hi = () => "你好"\n```', stopped: true },
    ])
    // One whose file no longer reads: listed as broken.
    writeFileSync(join(dataDir, 'chats', 'chat-broken.json'), '{"version": 1, "id": "chat-broken", "messages": [')
    writeFileSync(
      join(dataDir, 'chats', 'index.json'),
      JSON.stringify({
        version: 1,
        currentId: 'chat-poster',
        items: [
          { id: 'chat-poster', title: '画一张灯塔海报发到群里', createdAt: 3 },
          { id: 'chat-broken', title: '一段读不出来的对话', createdAt: 2 },
          { id: 'chat-code', title: '写一段打招呼的代码', createdAt: 1 },
        ],
      }),
    )
    await openPage('chat', '[data-chat-page][data-loaded] [data-chat-message="tool"] [data-chat-sent]')
    await page.locator('[data-chat-image] img').waitFor()
    expect(await page.locator('[data-chat-message="tool"][data-tool-status="interrupted"] .tool-status').innerText()).toBe('页面重新载入，已中断')
    await look('chat-stored')
    await page.hover('[data-chat-id="chat-code"]')
    await opened('chat-delete', '[data-chat-id="chat-code"] ~ [data-chat-delete]', '[data-chat-delete-confirm]', () => page.click('[data-chat-delete-confirm] [data-confirm-cancel]'))
    await shown('chat-broken', '[data-chat-id="chat-broken"]', '[data-chat-broken-state]')
    // What a user was told of the broken file goes before the next look.
    await page.waitForSelector('[data-sonner-toast]', { state: 'detached', timeout: 10_000 })
    await page.click('[data-chat-id="chat-poster"]')
    // The chat with its list folded away, then the list back, as the user left it.
    await page.click('[data-chat-toggle-list]')
    await page.waitForSelector('[data-chat-list]', { state: 'detached' })
    await look('chat-list-hidden')
    await page.click('[data-chat-toggle-list]')
    await page.waitForSelector('[data-chat-list]')
    expect(noted()).toEqual([])
  })

  it('the templates page with templates: the list, a row’s menu, the run view and the market tab', { timeout: 120_000 }, async () => {
    await openPage('templates', '[data-templates-page][data-tab="local"] [data-template-row]')
    await look('templates-list')
    await readable('templates-list', '[data-template-facts]')
    const row = page.locator('[data-template-row]', { hasText: '灯塔配图' })
    await row.locator('[data-template-menu]').click()
    await page.waitForSelector('[role="menu"]')
    await look('templates-row-menu')
    await page.keyboard.press('Escape')
    await row.click()
    await page.waitForSelector('[data-template-detail] [data-run]')
    await look('templates-run-view')
    await shown('templates-market-after', '[data-templates-tabs] [data-value="market"]', '[data-templates-page][data-tab="market"]')
    await page.click('[data-templates-tabs] [data-value="local"]')
    expect(noted()).toEqual([])
  })

  it('the brand page’s editors, Nearby’s search and recent list, and the account page’s sheets and lists', { timeout: 180_000 }, async () => {
    await openPage('brand', '[data-brand-page][data-loaded]')
    for (const what of ['kit', 'style', 'prompt']) {
      await shown(`brand-new-${what}`, `[data-brand-add-${what}]`, '[data-brand-editor]')
      await page.keyboard.press('Escape')
      await page.waitForSelector('[data-brand-editor]', { state: 'detached' })
    }

    await openPage('nearby', '[data-nearby-page]')
    await shown('nearby-search', '[data-lan-search-open]', '[data-lan-search-field]')
    await page.keyboard.press('Escape')
    await shown('nearby-recent', '[data-lan-dock-handle]', '[data-lan-dock][data-open]')
    await page.click('[data-lan-dock-handle]')

    await openPage('account', '[data-account]')
    await opened('account-import', '[data-open-import]', '[data-import-sheet]')
    await opened('account-own-model', '[data-open-own]', '[data-own-sheet]')
    await opened('account-assist-models', '[data-assist-model]', LIST)
    await shown('account-download-folder', '[data-download-mode] [data-value="folder"]', '[data-download-location]')
    await page.click('[data-download-mode] [data-value="ask"]')
    await shown('webhooks-empty', '[data-webhook-configure]', '[data-webhook-empty]')
    await page.click('[data-webhook-add-platform="wecom"]')
    await page.waitForFunction(() => document.querySelector('[data-webhook-stage] .is-front')?.getAttribute('data-pane') === 'edit')
    await look('webhooks-editor')
    await page.keyboard.press('Escape')
    await page.waitForFunction(() => document.querySelector('[data-webhook-stage] .is-front')?.getAttribute('data-pane') === 'list')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-webhook-stage]', { state: 'detached' })
    await opened('agreement', '[data-open-agreement]', '[data-agreement-gate]')
    await opened('feedback-from-account', '[data-feedback-link]', '[data-feedback-host]')
    await page.fill('[data-email-input]', 'wang@qq.com')
    await page.keyboard.press('Escape')
    await shown('account-code-sent', '[data-send-code]', '[data-banner]')
    expect(noted()).toEqual([])
  })

  it('a page whose door another tab has taken, last: it is reloaded after, onto the page it showed', async () => {
    /** Opens the app in another tab, and looks at this one's sheet once it has written what it held. */
    async function taken(name: string, work: 'none' | 'kept'): Promise<void> {
      const shown = await page.locator('main[data-page]').getAttribute('data-page')
      const other = await app.context.newPage()
      try {
        await other.goto(`${app.baseUrl}/`)
        await other.waitForSelector('[data-home]')
        await page.waitForSelector(`[data-door-taken][data-work="${work}"]`)
        await look(name)
      } finally {
        await other.close()
      }
      await page.click('[data-door-reload]')
      await page.waitForSelector(`main[data-page="${shown}"]`)
      await page.waitForSelector('[data-title-bar]')
      await endTransitionsAtOnce()
      expect(await page.locator('[data-door-taken]').count()).toBe(0)
    }
    await taken('door-taken', 'none')

    // With a stroke in the image editor: the sheet says where the edit went.
    await openPage('history', '[data-history-page] [data-history-row]')
    await page.locator('[data-history-row]').nth(0).click()
    await page.click('[data-detail-edit]')
    await page.waitForSelector('[data-image-editor][data-ready="true"]')
    await page.click('[data-editor-tool="pen"]')
    const box = (await page.locator('[data-editor-surface]').boundingBox()) as { x: number; y: number; width: number; height: number }
    await page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.2)
    await page.mouse.down()
    await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * 0.6, { steps: 5 })
    await page.mouse.up()
    await page.waitForSelector('[data-image-editor][data-dirty="true"]')
    await taken('door-taken-draft', 'kept')
    expect(noted()).toEqual([])
  })
})
