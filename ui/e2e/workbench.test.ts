// The studio, the grid and the brand page end to end: the real serve door, a fake
// relay station on loopback, and chromium, with nothing mocked in between.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { bothThemeShots, chooseModule, injectWorkbenchBundle, openGenerate, settledShot, startLoopbackServer, toastsGone, startWorkbenchApp, type LoopbackServer, type WorkbenchApp } from './harness'

const KEY = 'sk-workbench-e2e-7'
const SIZE = 256

let app: WorkbenchApp
let relay: LoopbackServer
let dataDir: string
let plain = ''

const IMAGE_MODEL = {
  id: 'gpt-image-2',
  label: 'gpt-image-2',
  alias: 'GPT Image',
  vendor: 'gpt',
  vendorLabel: 'GPT',
  mode: 'image',
  providerKind: 'openai-image',
}
/** What the relay answers a prompt with 坏图 in it: long, with an address that cannot break at a blank. */
const LONG_ERROR = `上游拒绝了这次请求，请检查模型名称和额度：https://relay.example.test/v1/images/generations?trace=${'a1b2c3d4'.repeat(12)} 稍后再试`
const TEXT_MODEL = { id: 'gpt-4o-mini', label: 'gpt-4o-mini', vendor: 'gpt', vendorLabel: 'GPT', mode: 'text', providerKind: 'openai-chat', chat: true }

beforeAll(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'lv-e2e-wb-'))
  writeFileSync(join(dataDir, 'account.json'), JSON.stringify({ version: 1, nickname: '', email: 'e2e@example.com', emailVerifiedAt: 1 }))
  writeFileSync(join(dataDir, 'models.prefs.json'), JSON.stringify({ version: 2, models: [IMAGE_MODEL, TEXT_MODEL] }))
  relay = await startLoopbackServer((req, res) => {
    if (req.url === '/v1/images/generations' && req.body.includes('坏图')) {
      res.writeHead(400, { 'content-type': 'application/json' })
      res.end(JSON.stringify({ error: { message: LONG_ERROR } }))
      return
    }
    if (req.url === '/v1/images/generations') {
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end(JSON.stringify({ data: [{ b64_json: plain }] }))
      return
    }
    if (req.url === '/v1/chat/completions') {
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end(JSON.stringify({ choices: [{ message: { content: '一只橘猫' } }] }))
      return
    }
    res.writeHead(404)
    res.end()
  })
  app = await startWorkbenchApp({ dataDir, relayUrl: relay.url, apiKey: KEY })
  plain = await app.page.evaluate((s) => window.__wb.makeImage(s, s, 'image/png'), SIZE)
})

afterAll(async () => {
  await app?.stop()
  await relay?.close()
  if (dataDir) rmSync(dataDir, { recursive: true, force: true })
})

/** Clicks a "全部下载" button with the download folder preference set, and finds each image's bytes there. */
async function expectDownloadAll(button: string, paths: readonly string[]): Promise<void> {
  expect(paths.length).toBeGreaterThan(0)
  const folder = mkdtempSync(join(tmpdir(), 'lv-e2e-wb-dl-'))
  const appearance = (await app.invoke<Record<string, unknown> | null>('read_data_json', { fileName: 'appearance.json' })) ?? {}
  try {
    await app.invoke('write_data_json', { fileName: 'appearance.json', value: { ...appearance, downloadMode: 'folder', downloadFolder: folder } })
    // An earlier toast may cover the button.
    await toastsGone(app.page)
    await app.page.click(button)
    await app.page.getByText(`已保存 ${paths.length} 张`).first().waitFor({ timeout: 5000 })
    const name = (p: string) => p.split('/').pop() as string
    expect(readdirSync(folder).sort()).toEqual(paths.map(name).sort())
    for (const p of paths) {
      const inApp = Buffer.from(await app.invoke<string>('read_app_data_file', { path: p }), 'base64')
      expect(readFileSync(join(folder, name(p))).equals(inApp)).toBe(true)
    }
  } finally {
    await app.invoke('write_data_json', { fileName: 'appearance.json', value: appearance })
    rmSync(folder, { recursive: true, force: true })
  }
}

describe('studio', () => {
  it('generates an image saved in outputs with the watermark and recorded in history', async () => {
    const { page } = app
    await openGenerate(app.page, 'studio')
    await page.waitForSelector('[data-studio][data-loaded]')
    await page.fill('[data-studio-prompt]', '窗台上的橘猫')
    await page.click('[data-model-picker]')
    await page.click('[data-model-option="gpt-image-2"]')
    const from = relay.requests.length
    await page.click('[data-studio-generate]')
    const card = page.locator('[data-studio-result]').first()
    try {
      await card.waitFor({ timeout: 15_000 })
    } finally {
      await settledShot(page, 'studio-after-generate')
    }
    const path = (await card.getAttribute('data-path')) as string
    expect(path.startsWith(join(dataDir, 'outputs'))).toBe(true)

    const sent = relay.requests.slice(from).filter((r) => r.url === '/v1/images/generations')
    expect(sent).toHaveLength(1)
    expect(JSON.parse(sent[0].body)).toMatchObject({ model: 'gpt-image-2', prompt: '窗台上的橘猫' })

    const saved = await app.invoke<string>('read_app_data_file', { path })
    const corner = await page.evaluate(
      ({ a, b, s }) => window.__wb.pixelsDiffering(a, b, 'image/png', [s / 2, (s * 3) / 4, s, s]),
      { a: saved, b: plain, s: SIZE },
    )
    const rest = await page.evaluate(
      ({ a, b, s }) => window.__wb.pixelsDiffering(a, b, 'image/png', [0, 0, s, s / 2]),
      { a: saved, b: plain, s: SIZE },
    )
    expect(corner).toBeGreaterThan(50)
    expect(rest).toBe(0)

    const history = await app.invoke<{ source: string; resultPath: string; kind: string; title: string }[]>('list_history')
    expect(history.filter((h) => h.resultPath === path)).toEqual([
      expect.objectContaining({ kind: 'image', source: 'studio', title: '窗台上的橘猫' }),
    ])

    // The draft and the result reach studio.json once the delayed write has run.
    type StudioFile = { draft: { prompt: string; model: string }; results?: { path: string }[] } | null
    await expect
      .poll(async () => (await app.invoke<StudioFile>('read_data_json', { fileName: 'studio.json' }))?.results?.[0]?.path, { timeout: 10_000 })
      .toBe(path)
    const studio = (await app.invoke<StudioFile>('read_data_json', { fileName: 'studio.json' }))!
    expect(studio.draft).toMatchObject({ prompt: '窗台上的橘猫', model: 'gpt-image-2' })
    await bothThemeShots(app.page, 'studio')
  })

  it('polishes the prompt with one text call whose answer replaces it', async () => {
    const { page } = app
    await app.invoke('write_data_json', { fileName: 'appearance.json', value: { textAssist: { modelId: 'gpt-4o-mini', channel: 'relay' } } })
    const from = relay.requests.length
    await page.click('[data-studio-polish]')
    await page.waitForFunction(() => (document.querySelector('[data-studio-prompt]') as HTMLTextAreaElement).value === '一只橘猫')
    const calls = relay.requests.slice(from).filter((r) => r.url === '/v1/chat/completions')
    expect(calls).toHaveLength(1)
    expect(JSON.parse(calls[0].body).messages.at(-1)).toEqual({ role: 'user', content: '窗台上的橘猫' })
  })
})

describe('studio downloads', () => {
  it('全部下载 writes every result into the download folder', async () => {
    const paths = await app.page.locator('[data-studio-result]').evaluateAll((els) => els.map((e) => e.getAttribute('data-path') as string))
    await expectDownloadAll('[data-studio-download-all]', paths)
  })

  it('a card\'s 下载 writes its image into the download folder and says 已保存, as every download does', async () => {
    const { page } = app
    const card = page.locator('[data-studio-result]').first()
    const path = (await card.getAttribute('data-path')) as string
    const folder = mkdtempSync(join(tmpdir(), 'lv-e2e-wb-dl-'))
    const appearance = (await app.invoke<Record<string, unknown> | null>('read_data_json', { fileName: 'appearance.json' })) ?? {}
    try {
      await app.invoke('write_data_json', { fileName: 'appearance.json', value: { ...appearance, downloadMode: 'folder', downloadFolder: folder } })
      await toastsGone(page)
      await card.hover()
      await card.locator('[data-studio-download]').click()
      await page.locator('[data-sonner-toast]', { hasText: /^已保存$/ }).waitFor({ timeout: 5000 })
      const name = path.split('/').pop() as string
      expect(readdirSync(folder)).toEqual([name])
    } finally {
      await app.invoke('write_data_json', { fileName: 'appearance.json', value: appearance })
      rmSync(folder, { recursive: true, force: true })
    }
    // The reference hint names the shelf as the rest of the interface does.
    await page.click('[data-studio-mode] [data-value="reference"]')
    expect(await page.textContent('[data-studio-refs-hint]')).toBe('最多 3 张，可从历史、素材或文件中转站拖进来')
    await bothThemeShots(page, 'studio-reference')
    await page.click('[data-studio-mode] [data-value="text"]')
    await page.waitForSelector('[data-studio-refs-hint]', { state: 'detached' })
  })
})

describe('studio with a style', () => {
  it('sends the prompt with the chosen style applied', async () => {
    const { page } = app
    await page.fill('[data-studio-prompt]', '老街')
    await page.click('[data-studio-style]')
    await page.getByRole('option', { name: '黑白摄影', exact: true }).click()
    const before = await page.locator('[data-studio-result]').count()
    const from = relay.requests.length
    await page.click('[data-studio-generate]')
    await page.waitForFunction((n) => document.querySelectorAll('[data-studio-result]').length > n, before, { timeout: 15_000 })
    const sent = relay.requests.slice(from).filter((r) => r.url === '/v1/images/generations')
    expect(JSON.parse(sent[0].body).prompt).toBe('黑白胶片摄影, 老街, 高反差黑白影调，明暗分明，细腻颗粒，经典人像与街头摄影质感')
  })
})

describe('a failed studio card', () => {
  it('wraps its whole error inside the card and gives the full text on hover', async () => {
    const { page } = app
    await page.fill('[data-studio-prompt]', '一张坏图')
    await page.click('[data-studio-generate]')
    const task = page.locator('[data-studio-task][data-task-status="failed"]').first()
    await task.waitFor({ timeout: 15_000 })
    const text = task.locator('[data-task-text]')
    const title = (await text.getAttribute('title')) ?? ''
    expect(title).toContain(LONG_ERROR)
    for (const [width, height] of [
      [1024, 640],
      [1920, 1080],
    ]) {
      await page.setViewportSize({ width, height })
      const inside = await task.evaluate((card) => {
        const c = card.getBoundingClientRect()
        const t = card.querySelector('[data-task-text]')!.getBoundingClientRect()
        return t.left >= c.left && t.right <= c.right && t.top >= c.top && t.bottom <= c.bottom
      })
      expect([width, inside]).toEqual([width, true])
      await bothThemeShots(page, `studio-failed-card-${width}`)
    }
    await page.setViewportSize({ width: 1280, height: 820 })
    await task.locator('button').click()
    await task.waitFor({ state: 'detached' })
  })
})

describe('grid', () => {
  it('runs a row text → AI image → output image, kept in tasks.json', async () => {
    const { page } = app
    await openGenerate(app.page, 'grid')
    await page.waitForSelector('[data-grid][data-loaded]')
    await page.click('[data-grid-add-row]')
    const row = (await page.locator('[data-row]').first().getAttribute('data-row')) as string
    expect(row).toMatch(/^row-[0-9a-z]+-[0-9a-z]{5}$/)
    await chooseModule(app.page, row, 0, '单行文本')
    await page.fill(`[data-row="${row}"] [data-cell="0"] [data-cell-text]`, '海边的灯塔')
    await chooseModule(app.page, row, 1, 'AI 生图')
    await chooseModule(app.page, row, 2, '图片输出')
    const from = relay.requests.length
    await page.click(`[data-row="${row}"] [data-row-run]`)
    const out = page.locator(`[data-row="${row}"] [data-cell="2"] [data-file-path]`).first()
    await out.waitFor({ timeout: 15_000 })
    // A text cell shows its text field alone.
    expect(await page.locator(`[data-row="${row}"] [data-cell="0"] button[aria-label="上传"]`).count()).toBe(0)
    await page.waitForSelector(`[data-row="${row}"][data-status="succeeded"]`)
    const path = (await out.getAttribute('data-file-path')) as string
    expect(path.startsWith(join(dataDir, 'outputs'))).toBe(true)
    const sent = relay.requests.slice(from).filter((r) => r.url === '/v1/images/generations')
    expect(sent.map((r) => JSON.parse(r.body).prompt)).toEqual(['海边的灯塔'])

    type TasksFile = { rows?: { id: string; status: string; cells: { mediaFiles: { path: string }[] }[] }[] } | null
    await expect
      .poll(async () => {
        const r = (await app.invoke<TasksFile>('read_data_json', { fileName: 'tasks.json' }))?.rows?.find((x) => x.id === row)
        return [r?.status, r?.cells[2].mediaFiles[0]?.path]
      }, { timeout: 10_000 })
      .toEqual(['succeeded', path])
    const history = await app.invoke<{ source: string; resultPath: string }[]>('list_history')
    expect(history.filter((h) => h.resultPath === path).map((h) => h.source)).toEqual(['grid'])
    await bothThemeShots(app.page, 'grid')
  })

  it('全部下载 writes the output images into the download folder', async () => {
    const outputs = await app.page
      .locator('[data-row] [data-module="output-image"] [data-file-path]')
      .evaluateAll((els) => els.map((e) => e.getAttribute('data-file-path') as string))
    await expectDownloadAll('[data-grid-download-all]', outputs)
  })

  it('keeps an edit made just before a reload', async () => {
    const { page } = app
    const row = (await page.locator('[data-row]').first().getAttribute('data-row')) as string
    await page.fill(`[data-row="${row}"] [data-row-name]`, '灯塔海报')
    await page.reload()
    await page.waitForSelector('[data-home], [data-generate-page]')
    await injectWorkbenchBundle(page)
    const file = await app.invoke<{ rows: { id: string; name: string }[] }>('read_data_json', { fileName: 'tasks.json' })
    expect(file.rows.find((r) => r.id === row)?.name).toBe('灯塔海报')
  })
})

describe('canvas tab and brand page', () => {
  it('opens the canvas editor, empty on a first start', async () => {
    await openGenerate(app.page, 'canvas')
    await app.page.waitForSelector('[data-canvas-workbench][data-loaded] [data-canvas-empty]')
    await bothThemeShots(app.page, 'canvas')
  })

  it('adds a brand kit and makes it the default', async () => {
    const { page } = app
    await page.click('[data-sidebar] [data-page="brand"]')
    await page.waitForSelector('[data-brand-page][data-loaded]')
    await page.click('[data-brand-add-kit]')
    await page.fill('[data-brand-editor] [data-field="name"]', '晨光咖啡')
    await page.fill('[data-brand-editor] [data-field="colors"]', '#C8102E, #F2E8D5')
    await page.fill('[data-brand-editor] [data-field="note"]', '暖色调，画面里有咖啡杯')
    await page.click('[data-brand-save]')
    await page.waitForSelector('[data-brand-kit]')
    await page.click('[data-brand-default]')
    await page.waitForSelector('[data-brand-kit][data-default]')
    const kits = await app.invoke<{ defaultId: string; items: { id: string; name: string; colors: string[] }[] }>('read_data_json', { fileName: 'brand-kits.json' })
    expect(kits.items).toEqual([expect.objectContaining({ name: '晨光咖啡', colors: ['#C8102E', '#F2E8D5'] })])
    expect(kits.defaultId).toBe(kits.items[0].id)
    await page.click('[data-brand-add-style]')
    await page.fill('[data-brand-editor] [data-field="name"]', '胶片')
    await page.fill('[data-brand-editor] [data-field="suffix"]', 'film grain, 35mm')
    await page.click('[data-brand-save]')
    await page.waitForSelector('[data-brand-style]')
    await page.click('[data-brand-add-prompt]')
    await page.fill('[data-brand-editor] [data-field="name"]', '咖啡海报')
    await page.fill('[data-brand-editor] [data-field="text"]', '一杯拿铁放在木桌上，晨光从窗外照进来')
    await page.click('[data-brand-save]')
    await page.waitForSelector('[data-brand-prompt]')
    await page.waitForFunction(() => document.querySelector('[role="dialog"]') === null)
    await bothThemeShots(app.page, 'brand')
  })
})

// Last: the older tab is left behind the sheet.
describe('a newer tab opened at once', () => {
  it('finds the row the older tab had just typed, in tasks.json and on its page: the older one wrote before it let go', async () => {
    const older = app.page
    await openGenerate(older, 'grid')
    await older.waitForSelector('[data-grid][data-loaded]')
    const rows = await older.locator('[data-row]').count()
    await older.click('[data-grid-add-row]')
    await expect.poll(() => older.locator('[data-row]').count()).toBe(rows + 1)
    const row = (await older.locator('[data-row]').last().getAttribute('data-row')) as string
    // The newer page's first call comes well within the 400 ms the grid waits before it
    // writes: only the older page's own flush at the handover can bring the row.
    const newer = await app.context.newPage()
    try {
      await newer.goto(`${app.baseUrl}/nothing-here`)
      await injectWorkbenchBundle(newer)
      await older.fill(`[data-row="${row}"] [data-row-name]`, '交接前一刻')
      type Tasks = { rows: { id: string; name: string }[] } | null
      const read = await newer.evaluate(() => window.__wb.invoke('read_data_json', { fileName: 'tasks.json' })) as Tasks
      expect(read?.rows.find((r) => r.id === row)?.name).toBe('交接前一刻')
      const stored = JSON.parse(readFileSync(join(dataDir, 'tasks.json'), 'utf8')) as NonNullable<Tasks>
      expect(stored.rows.find((r) => r.id === row)?.name).toBe('交接前一刻')
      await older.waitForSelector('[data-door-taken][data-work="none"]')
      await newer.goto(`${app.baseUrl}/`)
      await newer.waitForSelector('[data-home]')
      await openGenerate(newer, 'grid')
      await newer.waitForSelector('[data-grid][data-loaded]')
      expect(await newer.locator(`[data-row="${row}"] [data-row-name]`).inputValue()).toBe('交接前一刻')
    } finally {
      await newer.close()
    }
  })
})
