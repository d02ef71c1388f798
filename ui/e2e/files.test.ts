// The file and media layer end to end: the image saver and its AI mark on real
// pictures, downloads from a loopback server, rotation, and the history page with its
// sheet and viewer (copy, save as through the page's own path prompt, folder mode),
// against a real `lumavesta serve` and Debian's chromium.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { bothThemeShots, injectTestBundle, openLayers, setTheme, shotDir, startApp, startLoopbackServer, type LoopbackServer, type RunningApp } from './harness'

let app: RunningApp
let server: LoopbackServer
let home: string
let page: Page

const PNG_MAGIC = '89504e470d0a1a0a'
const magic = (b: Buffer) => b.subarray(0, 8).toString('hex')
const outputs = () => readdirSync(join(app.dataDir, 'outputs')).sort()

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'lv-e2e-home-'))
  // HOME decides the Downloads folder the save prompt starts in.
  app = await startApp({ bypassCSP: true, env: { HOME: home } })
  page = app.page
  server = await startLoopbackServer((_req, res) => {
    res.writeHead(404)
    res.end()
  })
  await page.waitForSelector('[data-home]', { timeout: 10_000 })
  await injectTestBundle(page, 'files-entry.ts', '__files')
})

afterAll(async () => {
  await server?.close()
  await app?.stop()
  if (home) rmSync(home, { recursive: true, force: true })
})

function makeImage(w: number, h: number, mime: string): Promise<string> {
  return page.evaluate(([w, h, mime]) => window.__files.makeImage(w, h, mime), [w, h, mime] as const)
}

describe('the image saver with the AI mark on', () => {
  it.each([
    ['PNG stays PNG', 'image/png', 'png', PNG_MAGIC, 'image/png'],
    ['JPEG stays JPEG', 'image/jpeg', 'jpg', 'ffd8ff', 'image/jpeg'],
    ['WebP becomes PNG', 'image/webp', 'png', PNG_MAGIC, 'image/png'],
  ])('%s and only the mark’s box changes', async (_n, mime, ext, head, savedMime) => {
    const b64 = await makeImage(512, 384, mime)
    const saved = await page.evaluate(([b64, mime]) => window.__files.saveGeneratedImage({ b64, mimeType: mime }), [b64, mime])
    expect(saved.path).toMatch(new RegExp(`/outputs/gen-\\d+-\\d+\\.${ext}$`))
    expect(saved.mimeType).toBe(savedMime)
    expect(saved.preview.startsWith(`data:${savedMime};base64,`)).toBe(true)
    const bytes = readFileSync(saved.path)
    expect(magic(bytes).startsWith(head)).toBe(true)
    if (shotDir) {
      mkdirSync(shotDir, { recursive: true })
      writeFileSync(join(shotDir, `mark-${mime.replace('image/', '')}.${ext}`), bytes)
    }
    const diff = await page.evaluate(
      async ([a, mime, b, savedMime]) =>
        window.__files.diffImages({ b64: a, mime }, { b64: b, mime: savedMime }, await window.__files.markBox(512, 384)),
      [b64, mime, bytes.toString('base64'), savedMime],
    )
    expect(diff.sameSize).toBe(true)
    expect(diff.insideChanged).toBeGreaterThan(150)
    if (ext === 'jpg') expect(diff.outsideMean).toBeLessThan(2)
    else expect(diff.outsideMax).toBe(0)
  })

  it('leaves a 7 × 500 picture untouched', async () => {
    const b64 = await makeImage(7, 500, 'image/png')
    const saved = await page.evaluate((b64) => window.__files.saveGeneratedImage({ b64, mimeType: 'image/png' }), b64)
    expect(readFileSync(saved.path).toString('base64')).toBe(b64)
  })

  it('marks a URL result through a temporary download that does not stay', async () => {
    const png = Buffer.from(await makeImage(256, 256, 'image/png'), 'base64')
    server.handle((_req, res) => {
      res.writeHead(200, { 'content-type': 'image/png' })
      res.end(png)
    })
    const before = outputs()
    const saved = await page.evaluate((url) => window.__files.saveGeneratedImage({ url, mimeType: 'image/png' }), `${server.url}/gen.png`)
    const added = outputs().filter((n) => !before.includes(n))
    expect(added).toHaveLength(1)
    expect(added[0]).toMatch(/^gen-\d+-\d+\.png$/)
    expect(saved.preview.startsWith('data:image/png;base64,')).toBe(true)
    expect(readFileSync(saved.path).equals(png)).toBe(false)
    expect(server.requests.at(-1)?.url).toBe('/gen.png')
  })

  it('saves a URL result unmarked when the download for the mark fails', async () => {
    const png = Buffer.from(await makeImage(64, 64, 'image/png'), 'base64')
    let hits = 0
    server.handle((_req, res) => {
      hits += 1
      if (hits === 1) {
        // A body cut short after it began: the transfer fails. (A connection closed before
        // any answer would be retried by the HTTP client on a fresh one.)
        res.writeHead(200, { 'content-type': 'image/png', 'content-length': String(png.length * 4) })
        res.write(png.subarray(0, 64), () => res.socket?.destroy())
        return
      }
      res.writeHead(200, { 'content-type': 'image/png' })
      res.end(png)
    })
    const url = `${server.url}/flaky.png`
    const saved = await page.evaluate((url) => window.__files.saveGeneratedImage({ url, mimeType: 'image/png' }), url)
    expect(hits).toBe(2)
    expect(saved.preview).toBe(url)
    expect(readFileSync(saved.path).equals(png)).toBe(true)
    expect(outputs().some((n) => n.startsWith('wm-'))).toBe(false)
  })
})

describe('rotateToPng', () => {
  it('refuses bytes that are no picture', async () => {
    const error = await page.evaluate(() => window.__files.rotateToPng(btoa('<html>404</html>'), 'image/png', 90).catch((e: unknown) => e))
    expect(error).toBe('预览图无法解码')
  })

  it.each([
    [90, [20, 40], [[0, 0, 0, 19], [19, 0, 0, 0], [19, 39, 39, 0], [0, 39, 39, 19]]],
    [270, [20, 40], [[0, 0, 39, 0], [19, 0, 39, 19], [0, 39, 0, 0], [19, 39, 0, 19]]],
  ])('turns %i° clockwise', async (deg, size, corners) => {
    // Each corner: [x, y] in the turned picture and the [x, y] it came from in the 40 × 20 one.
    const b64 = await makeImage(40, 20, 'image/png')
    const turned = await page.evaluate(([b64, deg]) => window.__files.rotateToPng(b64, 'image/png', deg), [b64, deg] as const)
    expect(await page.evaluate((t) => window.__files.sizeOf(t, 'image/png'), turned)).toEqual(size)
    for (const [x, y, fx, fy] of corners) {
      const [got, want] = await page.evaluate(
        async ([t, o, x, y, fx, fy]) => [await window.__files.pixelAt(t, 'image/png', x, y), await window.__files.pixelAt(o, 'image/png', fx, fy)],
        [turned, b64, x, y, fx, fy] as const,
      )
      expect(got).toEqual(want)
    }
  })
})

describe('the history page, its sheet and viewer', () => {
  let imagePath: string
  let picture: Buffer

  async function openHistory(): Promise<void> {
    await page.click('nav[data-sidebar] button[data-page="history"]')
    await page.waitForSelector('[data-history-page][data-state="success"]')
  }

  /** Checks (and saves) the view in both themes, switched from inside the page as sheets cover the button. */
  const shot = (name: string) => bothThemeShots(page, name, (p, theme) => setTheme(p, theme, { underSheet: true }))

  async function setAppearance(value: Record<string, unknown>): Promise<void> {
    writeFileSync(join(app.dataDir, 'appearance.json'), JSON.stringify(value))
    await page.reload()
    await page.waitForSelector('[data-home]')
    await injectTestBundle(page, 'files-entry.ts', '__files')
  }

  beforeAll(async () => {
    picture = Buffer.from(await makeImage(768, 512, 'image/png'), 'base64')
    mkdirSync(join(app.dataDir, 'outputs'), { recursive: true })
    imagePath = join(app.dataDir, 'outputs', 'gen-1.png')
    writeFileSync(imagePath, picture)
    const now = Date.now()
    const entries = [
      { id: 'studio-1', kind: 'image', title: '海边的橘猫，黄昏', createdAt: now - 60_000, resultText: null, resultPath: imagePath, source: 'studio' },
      {
        id: 'chat-1',
        kind: 'text',
        title: '新品文案',
        createdAt: now - 3_600_000,
        resultText: '秋日限定，温暖上新。\n第二行：一杯热可可的距离。\n第三行：把傍晚带回家。\n第四行不会显示。',
        resultPath: null,
        source: 'chat',
      },
      { id: 'wf-1', kind: 'workflow', title: '批量海报', createdAt: now - 86_400_000, resultText: null, resultPath: null },
    ]
    writeFileSync(join(app.dataDir, 'history.json'), JSON.stringify(entries, null, 2))
    await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.baseUrl })
  })

  it('shows the list, the sheet and the viewer', { timeout: 120_000 }, async () => {
    await setAppearance({ theme: 'light' })
    await openHistory()
    const rows = page.locator('[data-history-row]')
    expect(await rows.count()).toBe(3)
    expect(await rows.nth(0).locator('[data-history-meta]').innerText()).toMatch(/^常规 · 生图 · \d+\/\d+ \d\d:\d\d$/)
    expect(await rows.nth(2).locator('[data-history-meta]').innerText()).toMatch(/^工作流 · /)
    await page.waitForFunction(() => (document.querySelector('[data-history-thumb] img') as HTMLImageElement | null)?.naturalWidth === 768)
    await shot('history')

    await rows.nth(0).click()
    await page.waitForSelector('[data-image-detail]')
    await page.waitForFunction(() => (document.querySelector('[data-pane-image="shown"] img') as HTMLImageElement | null)?.complete)
    await shot('history-sheet')

    await page.click('[data-pane-image="shown"]')
    await page.waitForSelector('[data-lightbox-image]')
    expect(await openLayers(page)).toEqual(['sheet', 'lightbox'])
    await shot('viewer')

    // The editor opens over the viewer with the picture fitted to its stage (below the
    // header and the toolbar, inside the padding), and Escape is its own.
    await page.click('[data-tool="edit"]')
    await page.waitForSelector('[data-image-editor][data-ready="true"]')
    const fitted = await page.evaluate(() => {
      const stage = document.querySelector('[data-editor-stage]') as HTMLElement
      const surface = document.querySelector('[data-editor-surface]') as HTMLElement
      return { stage: [stage.clientWidth - 48, stage.clientHeight - 48], surface: [surface.offsetWidth, surface.offsetHeight] }
    })
    const scale = Math.min(fitted.stage[0] / 768, fitted.stage[1] / 512)
    expect(fitted.surface).toEqual([Math.round(768 * scale), Math.round(512 * scale)])
    expect(await page.locator('.image-editor h2').innerText()).toBe('gen-1.png')
    await shot('editor')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-image-editor]', { state: 'detached' })
    expect(await page.evaluate(() => document.documentElement.classList.contains('is-image-editor-open'))).toBe(false)
    expect(await page.locator('[data-lightbox]').count()).toBe(1)
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-lightbox]', { state: 'detached' })
    expect(await page.locator('[data-image-detail]').count()).toBe(1)
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-image-detail]', { state: 'detached' })

    await rows.nth(1).click()
    await page.waitForSelector('[data-detail-caption]')
    expect(await page.locator('[data-pane-image="shown"]').count()).toBe(0)
    // No picture to give the window's height to: the sheet ends below its last row.
    const below = await page.evaluate(() => {
      const sheet = document.querySelector('[data-image-detail]')!.closest('.lv-sheet')!.getBoundingClientRect()
      const rows = document.querySelector('[data-image-detail] .rows')!.getBoundingClientRect()
      return Math.round(sheet.bottom - rows.bottom)
    })
    expect(below).toBeLessThan(48)
    await shot('history-text-sheet')
    await page.keyboard.press('Escape')
  })

  async function openViewer(): Promise<void> {
    await openHistory()
    await page.locator('[data-history-row]').nth(0).click()
    await page.click('[data-pane-image="shown"]')
    await page.waitForSelector('[data-lightbox-image]')
  }

  it('"复制" puts the turned picture on the clipboard as PNG', async () => {
    await setAppearance({ theme: 'light' })
    await openViewer()
    await page.click('[data-tool="rotate-right"]')
    await page.click('[data-tool="copy"]')
    await page.getByText('复制成功').waitFor()
    const copied = await page.evaluate(async () => {
      const [item] = await navigator.clipboard.read()
      const blob = await item.getType('image/png')
      const bitmap = await createImageBitmap(blob)
      return { types: item.types, size: [bitmap.width, bitmap.height] }
    })
    expect(copied).toEqual({ types: ['image/png'], size: [512, 768] })
  })

  it('"另存为" asks for the path in the page, refuses a relative one, and asks before replacing', async () => {
    const folder = join(home, 'pictures')
    mkdirSync(folder, { recursive: true })
    const target = join(folder, 'turned.png')
    await page.click('[data-tool="download"]')
    const field = page.locator('#lv-path-prompt')
    await field.waitFor()
    expect(await field.inputValue()).toBe(join(home, 'Downloads', 'gen-1.png'))
    await shot('save-prompt-light')
    await field.fill('pictures/turned.png')
    await page.click('[data-path-confirm]')
    expect(await page.locator('[data-path-error]').innerText()).toBe('请填写以 / 开头的完整路径')
    await field.fill(join(home, 'missing', 'turned.png'))
    await page.click('[data-path-confirm]')
    expect(await page.locator('[data-path-error]').innerText()).toBe('所在的文件夹不存在')
    await field.fill(target)
    await page.click('[data-path-confirm]')
    await page.getByText('已保存').first().waitFor()
    const written = readFileSync(target)
    expect(magic(written)).toBe(PNG_MAGIC)
    expect(await page.evaluate((b) => window.__files.sizeOf(b, 'image/png'), written.toString('base64'))).toEqual([512, 768])

    writeFileSync(target, 'old')
    await page.click('[data-tool="download"]')
    await field.fill(target)
    await page.click('[data-path-confirm]')
    await page.locator('[data-path-confirm]', { hasText: '替换' }).waitFor()
    expect(await page.locator('[data-path-error]').innerText()).toBe('已有同名文件，点「替换」会覆盖它')
    expect(readFileSync(target, 'utf8')).toBe('old')
    await page.click('[data-path-confirm]')
    await page.locator('#lv-path-prompt').waitFor({ state: 'detached' })
    await expect.poll(() => magic(readFileSync(target))).toBe(PNG_MAGIC)

    await page.click('[data-tool="download"]')
    await page.keyboard.press('Escape')
    await page.locator('#lv-path-prompt').waitFor({ state: 'detached' })
    expect(await page.locator('[data-lightbox]').count()).toBe(1)
    await page.keyboard.press('Escape')
  })

  it('an unparsable history.json shows the error state with the core’s text', async () => {
    const file = join(app.dataDir, 'history.json')
    const kept = readFileSync(file)
    writeFileSync(file, '[{"id": ')
    try {
      await setAppearance({ theme: 'light' })
      await page.click('nav[data-sidebar] button[data-page="history"]')
      await page.waitForSelector('[data-history-page][data-state="error"]')
      expect(await page.locator('[data-empty-state] h2').innerText()).toBe('读取失败')
      expect(await page.locator('[data-empty-state] p').innerText()).toMatch(/^读取历史失败: /)
    } finally {
      writeFileSync(file, kept)
    }
  })

  it('"下载" in folder mode saves without a prompt and never replaces', async () => {
    const folder = join(home, 'batch')
    mkdirSync(folder, { recursive: true })
    writeFileSync(join(folder, 'gen-1.png'), 'keep me')
    await setAppearance({ theme: 'light', downloadMode: 'folder', downloadFolder: folder })
    await openHistory()
    await page.locator('[data-history-row]').nth(0).click()
    await page.click('[data-detail-download]')
    await page.getByText('已保存').first().waitFor()
    expect(await page.locator('#lv-path-prompt').count()).toBe(0)
    expect(readFileSync(join(folder, 'gen-1.png'), 'utf8')).toBe('keep me')
    expect(readFileSync(join(folder, 'gen-1 (1).png')).equals(picture)).toBe(true)
    expect(existsSync(join(home, 'Downloads'))).toBe(false)
  })
})
