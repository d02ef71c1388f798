// The image editor end to end, opened from the history page on seeded files against a
// real `lumavesta serve` and Debian's chromium: shapes and the eraser, a 1:1 crop saved
// to the shelf with its pixels checked (also at device scale factor 2), a JPEG
// overwritten in place and shown anew at once, a GIF saved as PNG through the page's
// path prompt, full stacks, the close confirmation, texts and keys.
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { BrowserContext, Page } from 'playwright-core'
import { injectTestBundle, startApp, type RunningApp } from './harness'

let app: RunningApp
let page: Page
let home: string
const shots = process.env.LUMAVESTA_SCREENSHOTS

const PNG_MAGIC = '89504e470d0a1a0a'
// A 1 × 1 GIF: the web view decodes it, the core never overwrites it.
const GIF_1X1 = 'R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw=='

interface StoredItem {
  id: string
  kind: string
  name: string
  path?: string
  mimeType?: string
  width?: number
  height?: number
}
type Stored = { version: number; slots: { id: string; items: StoredItem[] }[] }

const outputs = (name: string) => join(app.dataDir, 'outputs', name)
const shelfDir = () => join(app.dataDir, 'shelf')
const shelfFiles = () => (existsSync(shelfDir()) ? readdirSync(shelfDir()).sort() : [])
const stored = (): Stored => JSON.parse(readFileSync(join(app.dataDir, 'shelf.json'), 'utf8')) as Stored
const magic = (b: Buffer) => b.subarray(0, 8).toString('hex')

let pattern: Buffer
let photo: Buffer

function seedHistory(): void {
  const now = Date.now()
  const entry = (id: string, file: string, minutes: number) => ({
    id,
    kind: 'image',
    title: id,
    createdAt: now - minutes * 60_000,
    resultText: null,
    resultPath: outputs(file),
    source: 'studio',
  })
  writeFileSync(
    join(app.dataDir, 'history.json'),
    JSON.stringify([
      entry('pattern', 'pattern.png', 1),
      entry('photo', 'photo.jpg', 2),
      entry('anim', 'anim.gif', 3),
      entry('broken', 'broken.png', 4),
    ]),
  )
}

async function reopen(target: Page = page, appearance: Record<string, unknown> = { theme: 'light' }): Promise<void> {
  writeFileSync(join(app.dataDir, 'appearance.json'), JSON.stringify(appearance))
  await target.reload()
  await target.waitForSelector('[data-home]')
  await injectTestBundle(target, 'editor-entry.ts', '__editor')
}

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'lv-e2e-home-'))
  mkdirSync(join(home, 'Downloads'))
  app = await startApp({ bypassCSP: true, env: { HOME: home } })
  page = app.page
  await page.waitForSelector('[data-home]')
  await injectTestBundle(page, 'editor-entry.ts', '__editor')
  pattern = Buffer.from(await page.evaluate(() => window.__editor.patternImage(1600, 900, 'image/png')), 'base64')
  photo = Buffer.from(await page.evaluate(() => window.__editor.patternImage(640, 480, 'image/jpeg')), 'base64')
  mkdirSync(join(app.dataDir, 'outputs'), { recursive: true })
  writeFileSync(outputs('pattern.png'), pattern)
  writeFileSync(outputs('photo.jpg'), photo)
  writeFileSync(outputs('anim.gif'), Buffer.from(GIF_1X1, 'base64'))
  writeFileSync(outputs('broken.png'), '<html>not a picture</html>')
  seedHistory()
})

afterAll(async () => {
  await app?.stop()
  if (home) rmSync(home, { recursive: true, force: true })
})

async function shot(name: string, target: Page = page): Promise<void> {
  if (!shots) return
  mkdirSync(shots, { recursive: true })
  await target.waitForFunction(() => !document.querySelector('[class*="-enter-active"], [class*="-leave-active"]'))
  // Colours of chips and tools cross-fade; take the picture once they have settled.
  await target.waitForFunction(() => document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running'))
  await target.screenshot({ path: join(shots, `${name}.png`) })
}

/** Opens the editor from the history page's row `n`, through its detail sheet. */
async function openEditor(n: number, target: Page = page): Promise<void> {
  await target.click('nav[data-sidebar] button[data-page="history"]')
  await target.waitForSelector('[data-history-page][data-state="success"]')
  await target.locator('[data-history-row]').nth(n).click()
  await target.click('[data-detail-edit]')
  await target.waitForSelector('[data-image-editor]')
}

async function waitReady(target: Page = page): Promise<void> {
  await target.waitForSelector('[data-image-editor][data-ready="true"]')
}

/** A point on the surface, in picture pixels, as page coordinates. */
async function at(px: number, py: number, target: Page = page): Promise<{ x: number; y: number }> {
  const frame = target.locator('[data-editor-surface]')
  const box = await frame.boundingBox()
  const scale = Number(await frame.getAttribute('data-scale'))
  if (!box) throw new Error('no surface')
  return { x: box.x + px * scale, y: box.y + py * scale }
}

async function drag(from: { x: number; y: number }, dx: number, dy: number, target: Page = page): Promise<void> {
  await target.mouse.move(from.x, from.y)
  await target.mouse.down()
  await target.mouse.move(from.x + dx, from.y + dy, { steps: 5 })
  await target.mouse.up()
}

/** A drag from one point of the picture to another, in picture pixels. */
async function stroke(x1: number, y1: number, x2: number, y2: number, target: Page = page): Promise<void> {
  const a = await at(x1, y1, target)
  const b = await at(x2, y2, target)
  await drag(a, b.x - a.x, b.y - a.y, target)
}

const dirty = (target: Page = page) => target.locator('[data-image-editor]').getAttribute('data-dirty')

async function closeEditor(target: Page = page): Promise<void> {
  await target.click('[data-editor-close]')
  if (await target.locator('[data-discard-confirm]').count()) await target.click('[data-discard]')
  await target.waitForSelector('[data-image-editor]', { state: 'detached' })
  await target.keyboard.press('Escape')
  await target.waitForSelector('[data-image-detail]', { state: 'detached' })
}

async function saveToShelf(target: Page = page): Promise<void> {
  await target.click('[data-editor-save]')
  await target.click('[data-save="shelf"]')
  await target.getByText('已放进中转站').first().waitFor()
}

/** The newest shelf item once shelf.json on disk has it. */
async function newestShelfItem(countBefore: number): Promise<StoredItem> {
  const total = () => (existsSync(join(app.dataDir, 'shelf.json')) ? stored().slots.reduce((n, s) => n + s.items.length, 0) : 0)
  await expect.poll(total, { timeout: 10_000 }).toBe(countBefore + 1)
  const items = stored().slots.flatMap((s) => s.items)
  return items.sort((a, b) => (b.id > a.id ? 1 : -1))[0]
}

const shelfCount = () => (existsSync(join(app.dataDir, 'shelf.json')) ? stored().slots.reduce((n, s) => n + s.items.length, 0) : 0)

describe('looking at it', () => {
  it.each(['light', 'dark'] as const)('marks and the crop box (%s)', async (theme) => {
    await reopen(page, { theme })
    await openEditor(0)
    await waitReady()
    await page.click('[data-editor-tool="rect"]')
    await drag(await at(200, 150), 160, 90)
    await page.click('[data-editor-tool="circle"]')
    await page.click('[data-fill="fill"]')
    await page.click('[data-color="#34C759"]')
    await drag(await at(700, 200), 120, 120)
    await page.click('[data-editor-tool="arrow"]')
    await page.click('[data-color="#007AFF"]')
    await drag(await at(1100, 700), 200, -260)
    await page.click('[data-editor-tool="pen"]')
    await page.click('[data-weight-level="粗"]')
    await page.click('[data-color="#FFCC00"]')
    await drag(await at(300, 650), 300, 40)
    await page.click('[data-editor-tool="text"]')
    await page.click('[data-color="#FFFFFF"]')
    const p = await at(900, 600)
    await page.mouse.click(p.x, p.y)
    await page.keyboard.insertText('海边的橘猫')
    await page.keyboard.press('Escape')
    await shot(`editor-marks-${theme}`)
    await page.click('[data-color-wheel-button]')
    await page.waitForSelector('[data-color-popup]')
    await shot(`editor-wheel-${theme}`)
    await page.keyboard.press('Escape')
    await page.click('[data-editor-tool="crop"]')
    await page.click('[data-crop-ratio="4:3"]')
    await shot(`editor-crop-${theme}`)
    await page.click('[data-crop-done]')
    await page.click('[data-editor-save]')
    await shot(`editor-save-menu-${theme}`)
    await page.keyboard.press('Escape')
    await page.click('[data-editor-close]')
    await page.waitForSelector('[data-discard-confirm]')
    await shot(`editor-confirm-${theme}`)
    await page.click('[data-discard]')
    await page.waitForSelector('[data-image-editor]', { state: 'detached' })
  })
})

describe('marks', () => {
  beforeAll(async () => {
    await reopen()
  })

  it('a click with the rectangle adds nothing, a 10 px drag adds one, Delete takes it away', async () => {
    await openEditor(0)
    await waitReady()
    await page.click('[data-editor-tool="rect"]')
    const p = await at(800, 450)
    await page.mouse.click(p.x, p.y)
    expect(await dirty()).toBe('false')
    await drag(p, 10, 0)
    expect(await dirty()).toBe('true')

    // The saved picture has the red outline where the rectangle went, the pattern elsewhere.
    const before = shelfCount()
    await saveToShelf()
    const saved = await newestShelfItem(before)
    const b64 = readFileSync(saved.path!).toString('base64')
    expect(await page.evaluate(([b64]) => window.__editor.pixelAt(b64, 'image/png', 800, 450), [b64])).toEqual([255, 59, 48, 255])
    const diff = await page.evaluate(
      ([a, b]) => window.__editor.regionDiff({ b64: a, mime: 'image/png' }, { b64: b, mime: 'image/png' }, 0, 0),
      [pattern.toString('base64'), b64],
    )
    expect(diff.size).toEqual([1600, 900])
    expect(diff.differing).toBeGreaterThan(200)
    expect(diff.differing).toBeLessThan(60 * 60)
    expect(await dirty()).toBe('false')

    // Select it and press Delete: the "删除" button comes and goes with the selection.
    await page.click('[data-editor-tool="select"]')
    expect(await page.locator('[data-editor-delete]').count()).toBe(0)
    const edge = await at(800, 440)
    await page.mouse.click(edge.x, edge.y)
    await page.waitForSelector('[data-editor-delete]')
    expect(await page.locator('[data-editor-delete]').getAttribute('title')).toBe('删除选中（Delete）')
    await page.keyboard.press('Delete')
    await page.waitForSelector('[data-editor-delete]', { state: 'detached' })
    expect(await dirty()).toBe('true')
    await saveToShelf()
    const cleared = await newestShelfItem(before + 1)
    const again = await page.evaluate(
      ([a, b]) => window.__editor.regionDiff({ b64: a, mime: 'image/png' }, { b64: b, mime: 'image/png' }, 0, 0),
      [pattern.toString('base64'), readFileSync(cleared.path!).toString('base64')],
    )
    expect(again.max).toBe(0)
    await closeEditor()
  })

  it('erasing bare picture changes nothing and leaves the editor clean', async () => {
    await openEditor(0)
    await waitReady()
    await page.click('[data-editor-tool="erase"]')
    // The eraser hides the colours; the weights stay.
    expect(await page.locator('[data-color]').count()).toBe(0)
    expect(await page.locator('[data-weight-slider]').count()).toBe(1)
    await drag(await at(300, 300), 300, 120)
    expect(await dirty()).toBe('false')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-image-editor]', { state: 'detached' })
    expect(await page.locator('[data-discard-confirm]').count()).toBe(0)
    await page.keyboard.press('Escape')
  })

  it('the eraser cuts a stroke it crosses, and only the stroke', async () => {
    await openEditor(0)
    await waitReady()
    await page.click('[data-editor-tool="pen"]')
    await stroke(200, 450, 600, 450)
    await page.click('[data-editor-tool="erase"]')
    const before = shelfCount()
    // Across the middle of the stroke and on over bare picture.
    await stroke(350, 300, 350, 640)
    expect(await dirty()).toBe('true')
    await saveToShelf()
    const saved = await newestShelfItem(before)
    const b64 = readFileSync(saved.path!).toString('base64')
    const px = (x: number, y: number) => page.evaluate(([b64, x, y]) => window.__editor.pixelAt(b64, 'image/png', x, y), [b64, x, y] as const)
    const source = (x: number, y: number) =>
      page.evaluate(([b64, x, y]) => window.__editor.pixelAt(b64, 'image/png', x, y), [pattern.toString('base64'), x, y] as const)
    // The stroke stays red left of the cut, the cut shows the picture, and bare picture is untouched.
    expect(await px(250, 450)).toEqual([255, 59, 48, 255])
    expect(await px(350, 450)).toEqual(await source(350, 450))
    expect(await px(350, 600)).toEqual(await source(350, 600))
    await closeEditor()
  })

  it('a text: typed, Escape ends the editing, the next Escape asks to close', async () => {
    await openEditor(0)
    await waitReady()
    await page.click('[data-editor-tool="text"]')
    const p = await at(400, 300)
    await page.mouse.click(p.x, p.y)
    // The tool goes back to select at once, the text stays in editing.
    expect(await page.locator('[data-editor-tool="select"]').getAttribute('aria-pressed')).toBe('true')
    await page.keyboard.insertText('你好')
    // Backspace edits the text instead of deleting the mark.
    await page.keyboard.press('Backspace')
    await page.keyboard.insertText('们好')
    await page.keyboard.press('Escape')
    expect(await page.locator('[data-discard-confirm]').count()).toBe(0)
    expect(await dirty()).toBe('true')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-discard-confirm]')
    // Escape closes the confirmation first, then a click beside the box keeps editing.
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-discard-confirm]', { state: 'detached' })
    await page.click('[data-editor-close]')
    await page.mouse.click(20, 800)
    await page.waitForSelector('[data-discard-confirm]', { state: 'detached' })
    expect(await page.locator('[data-image-editor]').count()).toBe(1)

    // An empty text is dropped when its editing ends.
    await page.click('[data-editor-tool="text"]')
    const q = await at(1200, 700)
    await page.mouse.click(q.x, q.y)
    await page.click('[data-editor-tool="select"]')
    const before = shelfCount()
    await saveToShelf()
    const saved = await newestShelfItem(before)
    const around = await page.evaluate(
      ([a, b]) => window.__editor.boxDiff({ b64: a, mime: 'image/png' }, { b64: b, mime: 'image/png' }, { x: 1100, y: 600, width: 400, height: 300 }),
      [pattern.toString('base64'), readFileSync(saved.path!).toString('base64')],
    )
    expect(around).toBe(0)
    await closeEditor()
  })
})
