// The image editor end to end, opened from the history page on seeded files against a
// real `lumavesta serve` and Debian's chromium: shapes and the eraser, a 1:1 crop saved
// to the shelf with its pixels checked (also at device scale factor 2), a JPEG
// overwritten in place and shown anew at once, a GIF saved as PNG through the page's
// path prompt, full stacks, the close confirmation, texts and keys.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { BrowserContext, Dialog, Page } from 'playwright-core'
import { bothThemeShots, injectTestBundle, setTheme, settled, settledShot, startApp, type RunningApp } from './harness'

let app: RunningApp
let page: Page
let home: string

const PNG_MAGIC = '89504e470d0a1a0a'
// A 1 × 1 GIF with a transparent pixel: the web view decodes it, the core never overwrites it.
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

const shot = (name: string, target: Page = page) => settledShot(target, name)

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

/** Whether a click at the middle of `selector` lands on it, nothing over it. */
const hits = (selector: string) =>
  page.evaluate((sel) => {
    const el = document.querySelector(sel)
    const r = el?.getBoundingClientRect()
    return !!el && !!r && el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))
  }, selector)

const shelfCount = () => (existsSync(join(app.dataDir, 'shelf.json')) ? stored().slots.reduce((n, s) => n + s.items.length, 0) : 0)

describe('looking at it', () => {
  /** Checks (and saves) the step in both themes, switched from inside the page as the editor covers the button. */
  const both = (name: string) => bothThemeShots(page, name, (p, theme) => setTheme(p, theme, { underSheet: true }))

  it('marks, the colour wheel, a 4:3 crop box, the save menu and the close confirmation', { timeout: 120_000 }, async () => {
    await reopen(page, { theme: 'light' })
    const before = shelfCount()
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
    expect(await dirty()).toBe('true')
    expect(await page.locator('[data-color="#FFFFFF"]').getAttribute('aria-pressed')).toBe('true')
    await both('editor-marks')

    await page.click('[data-color-wheel-button]')
    await page.waitForSelector('[data-color-popup]')
    await both('editor-wheel')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-color-popup]', { state: 'detached' })
    expect(await page.locator('[data-image-editor]').count()).toBe(1)

    // 4:3 of the 1600 × 900 picture: its whole height, centred.
    await page.click('[data-editor-tool="crop"]')
    await page.click('[data-crop-ratio="4:3"]')
    expect([await page.locator('[data-crop-width]').inputValue(), await page.locator('[data-crop-height]').inputValue()]).toEqual(['1200', '900'])
    const box = (await page.locator('[data-crop-box]').boundingBox())!
    expect(box.width / box.height).toBeCloseTo(4 / 3, 1)
    await both('editor-crop')
    await page.click('[data-crop-done]')
    await page.waitForSelector('[data-crop-handle]', { state: 'detached' })

    await page.click('[data-editor-save]')
    expect(await page.locator('[data-save-menu] [data-save]').evaluateAll((els) => els.map((e) => e.getAttribute('data-save')))).toEqual(['overwrite', 'shelf', 'file'])
    await both('editor-save-menu')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-save-menu]', { state: 'detached' })

    await page.click('[data-editor-close]')
    await page.waitForSelector('[data-discard-confirm]')
    await both('editor-confirm')
    await page.click('[data-discard]')
    await page.waitForSelector('[data-image-editor]', { state: 'detached' })
    // Discarded: nothing went to the shelf.
    expect(shelfCount()).toBe(before)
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
    // With the save menu standing on the editor, Delete is not the picture's.
    await page.click('[data-editor-save]')
    await page.waitForSelector('[data-save-menu]')
    await page.keyboard.press('Delete')
    expect([await page.locator('[data-editor-delete]').count(), await dirty()]).toEqual([1, 'false'])
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-save-menu]', { state: 'detached' })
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

describe('colours', () => {
  beforeAll(async () => {
    await reopen()
  })

  it('a typed hex colour goes to the selected mark; "zz" puts the colour back; a press outside closes', async () => {
    await openEditor(0)
    await waitReady()
    await page.click('[data-editor-tool="rect"]')
    await stroke(600, 300, 1000, 600)
    await page.click('[data-editor-tool="select"]')
    const edge = await at(600, 450)
    await page.mouse.click(edge.x, edge.y)
    await page.waitForSelector('[data-editor-delete]')
    await page.click('[data-color-wheel-button]')
    const field = page.locator('[data-hex-field]')
    await field.fill('zz')
    await field.press('Enter')
    expect(await field.inputValue()).toBe('#FF3B30')
    await field.fill('abc')
    await field.press('Enter')
    expect(await field.inputValue()).toBe('#AABBCC')
    expect(await page.locator('[data-color="#FF3B30"]').getAttribute('aria-pressed')).toBe('false')
    await page.mouse.click(20, 800)
    await page.waitForSelector('[data-color-popup]', { state: 'detached' })
    expect(await page.locator('[data-image-editor]').count()).toBe(1)

    const before = shelfCount()
    await saveToShelf()
    const saved = await newestShelfItem(before)
    const b64 = readFileSync(saved.path!).toString('base64')
    expect(await page.evaluate(([b64]) => window.__editor.pixelAt(b64, 'image/png', 600, 450), [b64])).toEqual([170, 187, 204, 255])
    await closeEditor()
  })
})

describe('cropping', () => {
  beforeAll(async () => {
    await reopen()
  })

  async function cropOneToOne(target: Page): Promise<StoredItem> {
    await openEditor(0, target)
    await waitReady(target)
    await target.click('[data-editor-tool="crop"]')
    expect(await target.locator('[data-crop-width]').inputValue()).toBe('1600')
    expect(await target.locator('[data-crop-height]').inputValue()).toBe('900')
    expect(await dirty(target)).toBe('false')
    await target.click('[data-crop-ratio="1:1"]')
    expect(await target.locator('[data-export-size]').innerText()).toBe('导出 900 × 900')
    expect(await dirty(target)).toBe('true')
    await target.click('[data-crop-done]')
    await target.waitForSelector('[data-crop-handle]', { state: 'detached' })
    const before = shelfCount()
    await saveToShelf(target)
    return newestShelfItem(before)
  }

  it('a 1:1 crop of 1600 × 900 saves the centred 900 × 900, pixel for pixel', async () => {
    const saved = await cropOneToOne(page)
    expect(saved).toMatchObject({ kind: 'image', mimeType: 'image/png', width: 900, height: 900 })
    expect(saved.name).toMatch(/^pattern-编辑-\d{8}-\d{6}\.png$/)
    const bytes = readFileSync(saved.path!)
    expect(magic(bytes)).toBe(PNG_MAGIC)
    const diff = await page.evaluate(
      ([a, b]) => window.__editor.regionDiff({ b64: a, mime: 'image/png' }, { b64: b, mime: 'image/png' }, 350, 0),
      [pattern.toString('base64'), bytes.toString('base64')],
    )
    expect(diff).toEqual({ size: [900, 900], max: 0, differing: 0 })
    await closeEditor()
  })

  it('the same at device scale factor 2', async () => {
    const context: BrowserContext = await app.browser.newContext({
      viewport: { width: 1280, height: 820 },
      deviceScaleFactor: 2,
      bypassCSP: true,
    })
    try {
      await context.addCookies(await app.context.cookies())
      const hidpi = await context.newPage()
      await hidpi.goto(`${app.baseUrl}/`)
      await hidpi.waitForSelector('[data-home]')
      await injectTestBundle(hidpi, 'editor-entry.ts', '__editor')
      expect(await hidpi.evaluate(() => window.devicePixelRatio)).toBe(2)
      const saved = await cropOneToOne(hidpi)
      expect([saved.width, saved.height]).toEqual([900, 900])
      const diff = await hidpi.evaluate(
        ([a, b]) => window.__editor.regionDiff({ b64: a, mime: 'image/png' }, { b64: b, mime: 'image/png' }, 350, 0),
        [pattern.toString('base64'), readFileSync(saved.path!).toString('base64')],
      )
      expect(diff).toEqual({ size: [900, 900], max: 0, differing: 0 })
    } finally {
      await context.close()
      // The other page saw nothing of that save: read the shelf again.
      await reopen()
    }
  })

  it('the size fields: a ratio keeps the other side, digits only, 24 px at least, the picture at most, Escape restores', async () => {
    await openEditor(0)
    await waitReady()
    await page.click('[data-editor-tool="crop"]')
    await page.click('[data-crop-ratio="1:1"]')
    const width = page.locator('[data-crop-width]')
    const height = page.locator('[data-crop-height]')
    expect(await width.getAttribute('title')).toBeNull()
    expect(await page.locator('.crop-size').getAttribute('title')).toBe('裁剪尺寸（原图像素），回车生效')
    await width.fill('')
    await width.pressSequentially('500')
    expect(await height.inputValue()).toBe('500')
    await width.press('Enter')
    expect(await page.locator('[data-export-size]').innerText()).toBe('导出 500 × 500')

    await page.click('[data-crop-reset]')
    expect(await page.locator('[data-export-size]').innerText()).toBe('导出 1600 × 900')
    await width.fill('')
    await width.pressSequentially('1a0')
    expect(await width.inputValue()).toBe('10')
    await width.press('Enter')
    expect(await page.locator('[data-export-size]').innerText()).toBe('导出 24 × 900')
    await height.fill('')
    await height.pressSequentially('0')
    await height.press('Enter')
    expect(await page.locator('[data-export-size]').innerText()).toBe('导出 24 × 24')
    await width.fill('')
    await width.pressSequentially('999999')
    expect(await width.inputValue()).toBe('99999')
    // Leaving the field applies it too.
    await page.click('[data-export-size]')
    expect(await page.locator('[data-export-size]').innerText()).toBe('导出 1600 × 24')

    await width.fill('')
    await width.pressSequentially('300')
    await width.press('Escape')
    expect(await width.inputValue()).toBe('1600')
    expect(await page.evaluate(() => document.activeElement?.hasAttribute('data-crop-width'))).toBe(false)
    expect(await page.locator('[data-image-editor]').count()).toBe(1)
    expect(await page.locator('[data-export-size]').innerText()).toBe('导出 1600 × 24')
    await closeEditor()
  })
})

describe('saving', () => {
  beforeAll(async () => {
    await reopen()
  })

  it('overwrites a JPEG of outputs in place, and the history shows the new picture at once', async () => {
    const file = outputs('photo.jpg')
    const inode = statSync(file).ino
    await page.click('nav[data-sidebar] button[data-page="history"]')
    await page.waitForSelector('[data-history-page][data-state="success"]')
    const thumb = page.locator('[data-history-row]').nth(1).locator('[data-history-thumb] img')
    expect(await thumb.getAttribute('src')).not.toMatch(/[?&]v=/)
    await openEditor(1)
    await waitReady()
    await page.click('[data-editor-tool="pen"]')
    await stroke(100, 240, 540, 240)
    await page.click('[data-editor-save]')
    expect(await page.locator('[data-save="overwrite"]').isDisabled()).toBe(false)
    await page.click('[data-save="overwrite"]')
    await page.getByText('已覆盖原图').first().waitFor()
    await page.waitForSelector('[data-image-editor]', { state: 'detached' })

    const written = readFileSync(file)
    expect(written.subarray(0, 3).toString('hex')).toBe('ffd8ff')
    expect(statSync(file).ino).not.toBe(inode)
    expect(written.equals(photo)).toBe(false)
    expect(readdirSync(join(app.dataDir, 'outputs')).filter((n) => n.includes('photo'))).toEqual(['photo.jpg'])
    // The stroke is in the file: red across the middle, where the pattern is not red.
    const mid = await page.evaluate(([b64]) => window.__editor.pixelAt(b64, 'image/jpeg', 320, 240), [written.toString('base64')])
    expect(mid[0]).toBeGreaterThan(200)
    expect(mid[1]).toBeLessThan(110)

    // The sheet under the editor and the list behind it ask for the new version.
    const shown = page.locator('[data-pane-image="shown"] img')
    await expect.poll(() => shown.getAttribute('src')).toMatch(/[?&]v=1$/)
    await expect.poll(() => thumb.getAttribute('src')).toMatch(/[?&]v=1$/)
    const fetched = await page.evaluate(async (src) => (await (await fetch(src)).arrayBuffer()).byteLength, (await thumb.getAttribute('src'))!)
    expect(fetched).toBe(written.length)
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-image-detail]', { state: 'detached' })
  })

  it('the full-window viewer an overwrite was started from shows the new picture', async () => {
    const file = outputs('photo.jpg')
    await page.click('nav[data-sidebar] button[data-page="history"]')
    await page.waitForSelector('[data-history-page][data-state="success"]')
    await page.locator('[data-history-row]').nth(1).click()
    await page.click('[data-pane-image="shown"]')
    const viewed = page.locator('[data-lightbox-image]')
    await viewed.waitFor()
    const before = (await viewed.getAttribute('src'))!
    await page.click('[data-lightbox] [data-tool="edit"]')
    await waitReady()
    await page.click('[data-editor-tool="pen"]')
    await stroke(100, 120, 540, 120)
    await page.click('[data-editor-save]')
    await page.click('[data-save="overwrite"]')
    await page.getByText('已覆盖原图').first().waitFor()
    await page.waitForSelector('[data-image-editor]', { state: 'detached' })

    // Still open on top of the sheet, at the version the sheet now asks for.
    await expect.poll(() => viewed.getAttribute('src')).not.toBe(before)
    const after = (await viewed.getAttribute('src'))!
    expect(after).toMatch(/[?&]v=\d+$/)
    expect(after).toBe(await page.locator('[data-pane-image="shown"] img').getAttribute('src'))
    const fetched = await page.evaluate(async (src) => (await (await fetch(src)).arrayBuffer()).byteLength, after)
    expect(fetched).toBe(readFileSync(file).length)
    await expect.poll(() => viewed.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(640)
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-lightbox]', { state: 'detached' })
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-image-detail]', { state: 'detached' })
  })

  it('offers no overwrite for a GIF and saves it as PNG through the page’s path prompt', async () => {
    await openEditor(2)
    await waitReady()
    // The editor leaves the window's title bar free: it can still be dragged, maximised, closed.
    expect([await hits('[data-title-bar] [data-drag-region]'), await hits('[data-editor-close]')]).toEqual([true, true])
    await page.click('[data-editor-save]')
    expect(await page.locator('[data-save="overwrite"]').isDisabled()).toBe(true)
    expect(await page.locator('[data-block-reason]').innerText()).toBe('这种格式不能覆盖，只能另存')

    // A cancelled prompt writes nothing and leaves the editor as it was.
    await page.click('[data-save="file"]')
    const field = page.locator('#lv-path-prompt')
    await field.waitFor()
    // The menu does not stay open behind the prompt (it leaves with a short fade).
    await page.waitForSelector('[data-save-menu]', { state: 'detached', timeout: 2000 })
    expect(await field.inputValue()).toMatch(new RegExp(`^${join(home, 'Downloads')}/anim-编辑-\\d{8}-\\d{6}\\.png$`))
    await shot('editor-path-prompt-light')
    // The prompt's backdrop covers all of the editor, its header's 关闭 too.
    expect(await hits('[data-editor-close]')).toBe(false)
    await page.keyboard.press('Escape')
    await field.waitFor({ state: 'detached' })
    expect(await page.locator('[data-image-editor]').count()).toBe(1)
    expect(readdirSync(join(home, 'Downloads'))).toEqual([])

    await page.click('[data-editor-save]')
    await page.click('[data-save="file"]')
    await field.waitFor()
    const target = join(home, 'anim-edited.png')
    await field.fill(target)
    await page.click('[data-path-confirm]')
    await page.getByText('已保存').first().waitFor()
    // Come in, the toast stands below the editor's header, not over its 关闭.
    await settled(page)
    expect(await hits('[data-editor-close]')).toBe(true)
    expect(await page.locator('[data-image-editor]').count()).toBe(1)
    expect(await page.locator('[data-save-menu]').count()).toBe(0)
    const written = readFileSync(target)
    expect(magic(written)).toBe(PNG_MAGIC)
    // The GIF's one pixel is transparent, and a PNG keeps it so.
    expect(await page.evaluate(([b64]) => window.__editor.pixelAt(b64, 'image/png', 0, 0), [written.toString('base64')])).toEqual([0, 0, 0, 0])
    await closeEditor()
  })

  it('full stacks or a disabled shelf save nothing and keep the edit', async () => {
    const full = (p: string) =>
      Array.from({ length: 20 }, (_, i) => ({ id: `${p}${i}`, kind: 'text', name: '文本', createdAt: 1, text: `${p}${i}` }))
    const shelfFile = join(app.dataDir, 'shelf.json')
    const kept = readFileSync(shelfFile)
    writeFileSync(shelfFile, JSON.stringify({ version: 1, slots: ['a', 'b', 'c'].map((p, i) => ({ id: `slot-${i + 1}`, items: full(p) })) }))
    const files = shelfFiles()
    try {
      for (const [appearance, text] of [
        [{ theme: 'light' }, '中转站满了，先清理一下'],
        [{ theme: 'light', shelfEnabled: false }, '请先到「账号」打开侧边文件中转站'],
      ] as const) {
        await reopen(page, appearance)
        await openEditor(0)
        await waitReady()
        await page.click('[data-editor-tool="pen"]')
        await stroke(100, 100, 400, 300)
        await page.click('[data-editor-save]')
        await page.click('[data-save="shelf"]')
        await page.getByText(text).first().waitFor()
        expect(await dirty()).toBe('true')
        expect(shelfFiles()).toEqual(files)
        expect(await page.locator('[data-image-editor]').getAttribute('data-busy')).toBe('')
        await closeEditor()
      }
    } finally {
      writeFileSync(shelfFile, kept)
      await reopen()
    }
  })

  it('closing after a stroke asks; after a shelf save it does not', async () => {
    await openEditor(0)
    await waitReady()
    await page.click('[data-editor-tool="pen"]')
    await stroke(100, 100, 500, 500)
    await page.click('[data-editor-close]')
    await page.waitForSelector('[data-discard-confirm]')
    expect(await page.locator('[data-discard-confirm] h3').innerText()).toBe('放弃这次编辑？')
    expect(await page.locator('[data-discard-confirm] p').innerText()).toBe('画过、移过、裁过的内容都不会留下。')
    await page.click('[data-keep-editing]')
    await page.waitForSelector('[data-discard-confirm]', { state: 'detached' })
    await saveToShelf()
    expect(await dirty()).toBe('false')
    // Its toast slides up over the header as it leaves: on the way out it must not take a
    // click meant for "关闭" under it.
    const leaving = await page.evaluate(
      () =>
        new Promise<string>((done, fail) => {
          const until = performance.now() + 8000
          const look = () => {
            const toast = document.querySelector('[data-sonner-toast][data-removed="true"]')
            if (toast) {
              const r = toast.getBoundingClientRect()
              const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)
              return done(hit && toast.contains(hit) ? 'takes the pointer' : 'lets it through')
            }
            if (performance.now() > until) return fail(new Error('no toast left'))
            requestAnimationFrame(look)
          }
          look()
        }),
    )
    expect(leaving).toBe('lets it through')
    await page.click('[data-editor-close]')
    await page.waitForSelector('[data-image-editor]', { state: 'detached' })
    await page.keyboard.press('Escape')
  })

  it('bytes that are no picture: the reason in the stage, the toast, and the editor still closes', async () => {
    await openEditor(3)
    await page.waitForSelector('[data-editor-fatal]')
    expect(await page.locator('[data-editor-fatal]').innerText()).toBe('预览图无法解码')
    await page.getByText('读不到这张图').first().waitFor()
    expect(await page.locator('[data-editor-save]').isDisabled()).toBe(true)
    await page.click('[data-editor-close]')
    await page.waitForSelector('[data-image-editor]', { state: 'detached' })
    expect(await page.evaluate(() => document.documentElement.classList.contains('is-image-editor-open'))).toBe(false)
    await page.keyboard.press('Escape')
  })
})

describe('leaving the page, and another tab taking over', () => {
  beforeAll(async () => {
    await reopen()
  })

  /** The dialogs chromium puts up from now on, dismissed as they come (a leave question so keeps the page). */
  function dialogsOf(target: Page): { types: string[]; stop(): void } {
    const types: string[] = []
    const seen = (d: Dialog) => {
      types.push(d.type())
      void d.dismiss().catch(() => {})
    }
    target.on('dialog', seen)
    return { types, stop: () => target.off('dialog', seen) }
  }

  it('a reload with the editor clean asks nothing', async () => {
    await openEditor(0)
    await waitReady()
    const dialogs = dialogsOf(page)
    try {
      await reopen()
    } finally {
      dialogs.stop()
    }
    expect(dialogs.types).toEqual([])
    expect(await page.locator('[data-image-editor]').count()).toBe(0)
  })

  it('a reload with a stroke not saved: the browser asks first, and staying keeps the edit', async () => {
    await openEditor(0)
    await waitReady()
    await page.click('[data-editor-tool="pen"]')
    await stroke(100, 100, 500, 500)
    expect(await dirty()).toBe('true')
    const dialogs = dialogsOf(page)
    try {
      const asked = page.waitForEvent('dialog', { timeout: 5000 })
      await page.evaluate(() => setTimeout(() => location.reload()))
      await asked
    } finally {
      dialogs.stop()
    }
    expect(dialogs.types).toEqual(['beforeunload'])
    await settled(page)
    expect(await dirty()).toBe('true')
    await closeEditor()
  })

  // The sheet itself is looked at in the sweep.
  it('a second tab beside a stroke not saved: the edit goes over as a draft, and comes back with 在此标签页继续, on the page the tab showed', async () => {
    await openEditor(0)
    await waitReady()
    await page.click('[data-editor-tool="pen"]')
    await stroke(100, 100, 500, 500)
    const newer = await app.context.newPage()
    const dialogs = dialogsOf(page)
    try {
      await newer.goto(`${app.baseUrl}/`)
      const sheet = page.locator('[data-door-taken]')
      await page.waitForSelector('[data-door-taken][data-work="kept"]')
      expect(await sheet.getAttribute('data-by')).toBe('tab')
      expect(await sheet.innerText()).toContain('已在另一个标签页打开')
      expect(await sheet.innerText()).toContain('图片编辑器里还没保存的改动已留作草稿，接着用的页面会把它再打开。')
      // The newer tab opens the editor on it, an edit not saved yet; the draft is taken.
      await newer.waitForSelector('[data-image-editor][data-ready="true"][data-dirty="true"]')
      expect(existsSync(join(app.dataDir, 'editor-draft.json'))).toBe(false)

      await page.click('[data-door-reload]')
      await newer.waitForSelector('[data-door-taken][data-work="kept"]')
      await page.waitForSelector('[data-image-editor][data-ready="true"][data-dirty="true"]')
      expect(dialogs.types).toEqual([])
      expect(await page.locator('main[data-page]').getAttribute('data-page')).toBe('history')
    } finally {
      dialogs.stop()
      await newer.close()
    }
    // What comes back is the stroke on the picture, at its own size.
    await injectTestBundle(page, 'editor-entry.ts', '__editor')
    const before = shelfCount()
    await saveToShelf()
    const saved = await newestShelfItem(before)
    const diff = await page.evaluate(
      ([a, b]) => window.__editor.regionDiff({ b64: a, mime: 'image/png' }, { b64: b, mime: 'image/png' }, 0, 0),
      [pattern.toString('base64'), readFileSync(saved.path!).toString('base64')],
    )
    expect(diff.size).toEqual([1600, 900])
    expect(diff.differing).toBeGreaterThan(400)
    expect(diff.differing).toBeLessThan(400 * 40)
    await page.click('[data-editor-close]')
    await page.waitForSelector('[data-image-editor]', { state: 'detached' })
    await reopen()
  })
})
