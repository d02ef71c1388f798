// Templates end to end: a studio result, a grid row and a canvas saved as templates, run
// from the templates page against a fake relay station, through the real serve door and chromium.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { bothThemeShots, chooseModule, openGenerate, showTheme, startLoopbackServer, startWorkbenchApp, type LoopbackServer, type WorkbenchApp } from './harness'

const KEY = 'sk-templates-e2e-3'
const IMAGE_MODEL = {
  id: 'gpt-image-2',
  label: 'gpt-image-2',
  alias: 'GPT Image',
  vendor: 'gpt',
  vendorLabel: 'GPT',
  mode: 'image',
  providerKind: 'openai-image',
}

let app: WorkbenchApp
let relay: LoopbackServer
let dataDir: string
let coverFile: string
let plain = ''

const CANVAS_ID = 'graph-bamboo'
const at = (x: number, y: number) => ({ x, y })
const canvasNode = (id: string, type: string, title: string, config: Record<string, unknown>, position: { x: number; y: number }) => ({ id, type, title, config, bypass: false, position })
const canvasEdge = (from: string, fromPort: string, to: string, toPort: string) => ({ id: `e-${from}-${to}`, from: { node: from, port: fromPort }, to: { node: to, port: toPort } })
/** text → 生图 → 人工确认 → 预览, stored before the app starts. */
const CANVAS_STORE = {
  version: 1,
  groups: [{ id: 'grp', name: '默认分组', shared: false, collapsed: false }],
  currentId: CANVAS_ID,
  graphs: [
    {
      version: 1,
      id: CANVAS_ID,
      name: '竹林画布',
      groupId: 'grp',
      shared: false,
      createdAt: 1,
      updatedAt: 1,
      viewport: { x: 40, y: 40, zoom: 0.8 },
      nodes: [
        canvasNode('t', 'input.text', '画面', { value: '雨后的竹林', multiline: true }, at(0, 0)),
        canvasNode('a', 'ai.image', '生图', { vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '', imageResolution: '', imageQuality: '' }, at(280, 0)),
        canvasNode('c', 'logic.confirm', '人工确认', {}, at(560, 0)),
        canvasNode('v', 'output.preview', '预览', {}, at(840, 0)),
      ],
      edges: [canvasEdge('t', 'text', 'a', 'prompt'), canvasEdge('a', 'images', 'c', 'items'), canvasEdge('c', 'items', 'v', 'items')],
    },
  ],
}

beforeAll(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'lv-e2e-tpl-'))
  writeFileSync(join(dataDir, 'account.json'), JSON.stringify({ version: 1, nickname: '', email: 'e2e@example.com', emailVerifiedAt: 1 }))
  writeFileSync(join(dataDir, 'models.prefs.json'), JSON.stringify({ version: 2, models: [IMAGE_MODEL] }))
  writeFileSync(join(dataDir, 'graphs.json'), JSON.stringify(CANVAS_STORE))
  relay = await startLoopbackServer((req, res) => {
    if (req.url === '/v1/images/generations' || req.url === '/v1/images/edits') {
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end(JSON.stringify({ data: [{ b64_json: plain }] }))
      return
    }
    res.writeHead(404)
    res.end()
  })
  app = await startWorkbenchApp({ dataDir, relayUrl: relay.url, apiKey: KEY })
  plain = await app.page.evaluate(() => window.__wb.makeImage(128, 128, 'image/png'))
  coverFile = join(mkdtempSync(join(tmpdir(), 'lv-e2e-tpl-cover-')), 'cover.png')
  writeFileSync(coverFile, Buffer.from(plain, 'base64'))
})

afterAll(async () => {
  await app?.stop()
  await relay?.close()
  if (dataDir) rmSync(dataDir, { recursive: true, force: true })
  if (coverFile) rmSync(dirname(coverFile), { recursive: true, force: true })
})

async function openTemplate(name: string): Promise<void> {
  const { page } = app
  await page.click('[data-sidebar] [data-page="templates"]')
  await page.waitForSelector('[data-templates-page]')
  await page.locator('[data-template-row]', { hasText: name }).click()
  await page.locator('[data-template-detail] [data-detail-name]', { hasText: name }).waitFor()
}

type Pack = {
  id: string
  name: string
  kind: string
  cover?: string
  inputs: { id: string; label: string; bind: unknown }[]
  workflow: { draft?: { prompt: string }; row?: { cells: { inputData: string }[] }; doc?: { id: string; nodes: { id: string; type: string; config: Record<string, unknown> }[] } }
  engine: { nodeTypes: string[] }
  flags: { confirmAutoPass: boolean }
}
const templates = async () => (await app.invoke<{ items: Pack[] } | null>('read_data_json', { fileName: 'templates.json' }))?.items ?? []

/** Pastes a PNG named image.png into the run view's input. */
async function pasteImage(inputId: string, b64: string): Promise<void> {
  await app.page.evaluate(
    ({ inputId, b64 }) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))
      const dt = new DataTransfer()
      dt.items.add(new File([bytes], 'image.png', { type: 'image/png' }))
      const el = document.querySelector(`[data-input="${inputId}"]`) as HTMLElement
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }))
    },
    { inputId, b64 },
  )
}

/**
 * Whether the point at the middle of `selector` hits it, i.e. nothing clips or covers it.
 * A disabled button takes no pointer: the hit then falls to what holds it.
 */
const reachable = (selector: string) =>
  app.page.evaluate((sel) => {
    const el = document.querySelector(sel)
    if (!el) return false
    const r = el.getBoundingClientRect()
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
    if (hit === null) return false
    return el.contains(hit) || (getComputedStyle(el).pointerEvents === 'none' && hit.contains(el))
  }, selector)

/**
 * Turns the mouse wheel over the run view until `selector` is reachable, as a user would;
 * Playwright's own click would scroll even a clipped box and hide a pane that cannot scroll.
 */
async function wheelTo(selector: string): Promise<boolean> {
  const pane = await app.page.locator('[data-detail-scroll]').boundingBox()
  if (!pane) return false
  await app.page.mouse.move(pane.x + pane.width / 2, pane.y + Math.min(pane.height / 2, 200))
  for (let i = 0; i < 30; i++) {
    if (await reachable(selector)) return true
    await app.page.mouse.wheel(0, 120)
    await app.page.waitForTimeout(50)
  }
  return reachable(selector)
}

/** The top of the page title, relative to the frame's page box. */
const titleTop = () =>
  app.page.evaluate(() => {
    const main = document.querySelector('main[data-page]')!.getBoundingClientRect()
    return document.querySelector('main[data-page] h1')!.getBoundingClientRect().top - main.top
  })

describe('a studio result as a template', () => {
  it('saves the result with its prompt as the slot and a cover, then runs 2 copies from the templates page', async () => {
    const { page } = app
    await openGenerate(app.page, 'studio')
    await page.waitForSelector('[data-studio][data-loaded]')
    await page.fill('[data-studio-prompt]', '窗台上的橘猫')
    await page.click('[data-model-picker]')
    await page.click('[data-model-option="gpt-image-2"]')
    await page.click('[data-studio-generate]')
    const card = page.locator('[data-studio-result]').first()
    await card.waitFor({ timeout: 15_000 })
    await card.hover()
    await card.getByRole('button', { name: '存为模板' }).click()
    const form = page.locator('[data-save-template]')
    await form.waitFor()
    expect(await page.locator('[role="dialog"]').getAttribute('aria-label')).toBe('发布到模板市场')
    await expect.poll(() => form.locator('[data-save-messages]').innerText()).toContain('先写名称')
    // What is missing reads as a list to do until the user changes something, then in red.
    const tone = () => form.locator('[data-save-messages]').evaluate((el) => [el.getAttribute('data-tone'), getComputedStyle(el).color])
    const [quiet, quietColour] = await tone()
    expect(quiet).toBe('quiet')
    await form.locator('[data-template-name]').fill('橘猫海报')
    expect(await form.locator('[data-save-messages]').innerText()).toBe('先写说明')
    const [loud, loudColour] = await tone()
    expect(loud).toBe('error')
    expect(loudColour).not.toBe(quietColour)
    await form.locator('[data-template-summary]').fill('写一句画面，出一张图')
    await form.locator('[data-template-cover]').waitFor()
    expect(await form.locator('[data-save-messages]').count()).toBe(0)
    // Both themes by the root's classes: the sheet covers the theme button.
    await bothThemeShots(app.page, 'template-save-dialog', showTheme)
    await form.locator('[data-save-confirm]').click()
    await page.getByText('已存为模板').first().waitFor()

    const [saved] = await templates()
    expect(saved).toMatchObject({ name: '橘猫海报', kind: 'studio', inputs: [{ label: '提示词', bind: { target: 'studio', field: 'prompt' } }] })
    expect(saved.workflow.draft?.prompt).toBe('')
    expect(saved.cover).toContain(`${join(dataDir, 'template-files')}/`)

    await openTemplate('橘猫海报')
    const input = saved.inputs[0].id
    await page.fill(`[data-input="${input}"] [data-text-input]`, '雪地里的狐狸')
    await page.fill('[data-copies]', '2')
    await page.locator('[data-copies]').dispatchEvent('change')
    await page.getByRole('button', { name: '生成 2 份' }).waitFor()
    const from = relay.requests.length
    expect(await wheelTo('[data-run]')).toBe(true)
    await page.click('[data-run]')
    await expect.poll(() => page.locator('[data-result-card][data-status="succeeded"]').count(), { timeout: 20_000 }).toBe(2)
    const sent = relay.requests.slice(from).filter((r) => r.url === '/v1/images/generations')
    expect(sent.map((r) => JSON.parse(r.body).prompt)).toEqual(['雪地里的狐狸', '雪地里的狐狸'])
    const paths = await page.locator('[data-result-card]').evaluateAll((els) => els.map((e) => e.getAttribute('data-path')))
    const history = await app.invoke<{ source: string; resultPath: string; title: string }[]>('list_history')
    const fromTemplate = history.filter((h) => h.source === 'template')
    expect(fromTemplate.map((h) => h.resultPath).sort()).toEqual([...paths].sort())
    expect(fromTemplate.map((h) => h.title)).toEqual(['橘猫海报', '橘猫海报'])
    await page.locator('[data-results-bar]', { hasText: '共 2 份 · 完成 2 · 失败 0' }).waitFor()
    await bothThemeShots(app.page, 'templates-run-view')
    await page.click('[data-detail-close]')
    await bothThemeShots(app.page, 'templates-page')
  })

  it('the run view fits the window and scrolls inside: the run bar and the results come by wheel and by keys; the title sits as on other pages', async () => {
    const { page } = app
    const size = page.viewportSize()!
    try {
      for (const s of [
        { width: 1024, height: 640 },
        { width: 1280, height: 820 },
        { width: 1920, height: 1080 },
      ]) {
        await page.setViewportSize(s)
        await page.click('[data-sidebar] [data-page="history"]')
        await page.waitForSelector('[data-history-page]')
        const elsewhere = await titleTop()
        await openTemplate('橘猫海报')
        expect(await titleTop()).toBe(elsewhere)
        const detail = (await page.locator('[data-template-detail]').boundingBox())!
        expect(detail.y + detail.height).toBeLessThanOrEqual(s.height)
        await page.$eval('[data-detail-scroll]', (el) => el.scrollTo(0, 0))
        // Unscrolled, the run bar already stands at the pane's foot: 生成 and the copies.
        expect([s.width, await reachable('[data-run]'), await reachable('[data-copies]')]).toEqual([s.width, true, true])
        await bothThemeShots(page, `templates-run-bar-${s.width}`)
        expect(await wheelTo('[data-result-card]:last-of-type')).toBe(true)
        // Keys: a click on the name gives the pane the keys; End goes to the last card.
        await page.$eval('[data-detail-scroll]', (el) => el.scrollTo(0, 0))
        await page.click('[data-detail-name]')
        await page.keyboard.press('End')
        await expect.poll(() => reachable('[data-result-card]:last-of-type')).toBe(true)
        await bothThemeShots(page, `templates-run-results-${s.width}`)
      }
    } finally {
      await page.setViewportSize(size)
    }
    await page.click('[data-detail-close]')
  })
})

describe('a grid row as a template', () => {
  it('saves a row with its image cell as the slot and a cover picked by path, and runs it with pasted images', async () => {
    const { page } = app
    await openGenerate(app.page, 'grid')
    await page.waitForSelector('[data-grid][data-loaded]')
    await page.click('[data-grid-add-row]')
    const row = (await page.locator('[data-row]').first().getAttribute('data-row')) as string
    await chooseModule(app.page, row, 0, '单行文本')
    await page.fill(`[data-row="${row}"] [data-cell="0"] [data-cell-text]`, '海边的灯塔')
    await chooseModule(app.page, row, 1, '单张图片')
    await chooseModule(app.page, row, 2, 'AI 生图')
    await chooseModule(app.page, row, 3, '图片输出')
    await page.locator(`[data-row="${row}"]`).getByRole('button', { name: '存为模板' }).click()
    const form = page.locator('[data-save-template]')
    await form.waitFor()
    expect(await form.locator('[data-slot]').evaluateAll((els) => els.map((e) => e.getAttribute('data-slot')))).toEqual([`row:${row}:0`, `row:${row}:1`])
    await form.locator('[data-template-name]').fill('灯塔配图')
    await form.locator('[data-template-summary]').fill('放一张图，配上灯塔')
    // Behind serve the open dialog is the page's own path prompt.
    await form.locator('[data-pick-cover]').click()
    await page.locator('#lv-path-prompt').fill('/no/such/file.png')
    await page.click('[data-path-confirm]')
    await page.locator('[data-path-error]', { hasText: '文件不存在' }).waitFor()
    await bothThemeShots(app.page, 'path-prompt-open', showTheme)
    await page.locator('#lv-path-prompt').fill(coverFile)
    await page.click('[data-path-confirm]')
    await form.locator('[data-template-cover]').waitFor()
    await form.locator('[data-save-confirm]').click()
    await page.getByText('已存为模板').first().waitFor()
    const grid = (await templates()).find((t) => t.name === '灯塔配图') as Pack
    expect(grid.kind).toBe('grid')
    expect(grid.inputs.map((i) => i.bind)).toEqual([{ target: 'row-cell', rowId: row, cellIndex: 1 }])
    expect(grid.workflow.row?.cells[0].inputData).toBe('海边的灯塔')

    await openTemplate('灯塔配图')
    const input = grid.inputs[0].id
    const first = await page.evaluate(() => window.__wb.makeImage(64, 64, 'image/png'))
    await pasteImage(input, first)
    const answer = page.locator(`[data-input="${input}"] [data-answer-image]`)
    await answer.waitFor()
    const firstPath = (await answer.getAttribute('data-path')) as string
    const from = relay.requests.length
    expect(await wheelTo('[data-run]')).toBe(true)
    await page.click('[data-run]')
    // The second picture, pasted under the same name, must not replace the file the job uses.
    await page.locator(`[data-input="${input}"] button[aria-label="去掉"]`).click()
    const second = await page.evaluate(() => window.__wb.makeImage(32, 32, 'image/png'))
    await pasteImage(input, second)
    await answer.waitFor()
    const secondPath = (await answer.getAttribute('data-path')) as string
    expect(secondPath).not.toBe(firstPath)
    expect(firstPath.startsWith(join(dataDir, 'template-inputs'))).toBe(true)
    expect(await app.invoke<string>('read_app_data_file', { path: firstPath })).toBe(first)
    expect(await app.invoke<string>('read_app_data_file', { path: secondPath })).toBe(second)
    await page.locator('[data-result-card][data-status="succeeded"]').first().waitFor({ timeout: 20_000 })
    const sent = relay.requests.slice(from).filter((r) => r.url.startsWith('/v1/images/'))
    expect(sent).toHaveLength(1)
    expect(sent[0].body).toContain('海边的灯塔')
    const history = await app.invoke<{ source: string; title: string }[]>('list_history')
    expect(history.filter((h) => h.title === '灯塔配图').map((h) => h.source)).toEqual(['template'])
  })
})

describe('a canvas as a template', () => {
  it('saves a canvas with a confirmation from the editor and runs it unattended from the templates page', async () => {
    const { page } = app
    await openGenerate(page, 'canvas')
    await page.waitForSelector('[data-canvas-workbench][data-loaded]')
    await page.waitForSelector('[data-node-type="logic.confirm"]')
    // The editor's own run waits for the confirmation; its image becomes the cover.
    await page.click('[data-canvas-run]')
    await page.click('[data-node-type="logic.confirm"] [data-node-approve]', { timeout: 15_000 })
    await page.locator('[data-node-type="output.preview"] [data-node-thumb]').waitFor({ timeout: 15_000 })
    await page.locator('[data-canvas-run]').waitFor()
    type Runs = { runs: Record<string, { id: string; status: string }> }
    const editorRun = (await app.invoke<Runs>('read_data_json', { fileName: 'graph-runs.json' })).runs[CANVAS_ID]
    expect(editorRun.status).toBe('succeeded')

    // A low window: the inputs scroll, the buttons stay in view.
    const size = page.viewportSize()!
    await page.setViewportSize({ width: size.width, height: 520 })
    await page.click('[data-canvas-save-template]')
    const form = page.locator('[data-save-template]')
    await form.waitFor()
    expect(await page.locator('[role="dialog"]').getAttribute('aria-label')).toBe('存为模板')
    expect(await form.locator('[data-slot]').evaluateAll((els) => els.map((e) => e.getAttribute('data-slot')))).toEqual(['node:t'])
    expect(await form.locator('[data-save-hints]').innerText()).toContain('有 1 个人工确认，模板运行时会自动通过')
    await form.locator('[data-template-cover]').waitFor()
    await form.locator('[data-template-name]').fill('竹林海报')
    await form.locator('[data-template-summary]').fill('写一句画面，出一张竹林图')
    expect(await form.locator('[data-save-messages]').count()).toBe(0)
    const scroll = await page.$eval('[data-save-scroll]', (el) => ({ scrollable: el.scrollHeight > el.clientHeight }))
    expect(scroll.scrollable).toBe(true)
    expect(await reachable('[data-save-confirm]')).toBe(true)
    await bothThemeShots(page, 'template-save-canvas-low', showTheme)
    await page.setViewportSize(size)
    await bothThemeShots(page, 'template-save-canvas', showTheme)
    await form.locator('[data-save-confirm]').click()
    await page.getByText('已存为模板').first().waitFor()
    // The toast may still be the earlier save's: wait for the file itself.
    await expect.poll(async () => (await templates()).some((t) => t.name === '竹林海报'), { timeout: 10_000 }).toBe(true)

    const saved = (await templates()).find((t) => t.name === '竹林海报') as Pack
    expect(saved).toMatchObject({ kind: 'canvas', flags: { confirmAutoPass: true }, inputs: [{ label: '画面', bind: { target: 'node', nodeId: 't' } }] })
    expect(saved.engine.nodeTypes).toEqual(['input.text', 'ai.image', 'logic.confirm', 'output.preview'])
    expect(saved.workflow.doc?.nodes.find((n) => n.id === 't')?.config.value).toBe('')
    expect(saved.cover).toContain(`${join(dataDir, 'template-files')}/`)

    // A copy that names a node type this build does not know.
    const stored = await app.invoke<{ version: number; items: Pack[] }>('read_data_json', { fileName: 'templates.json' })
    const future = { ...saved, id: 'tpk-future', name: '新版画布', engine: { ...saved.engine, nodeTypes: [...saved.engine.nodeTypes, 'ai.video'] } }
    await app.invoke('write_data_json', { fileName: 'templates.json', value: { ...stored, items: [...stored.items, future] } })

    await openTemplate('竹林海报')
    const facts = await page.locator(`[data-template-row="${saved.id}"] [data-template-facts]`).innerText()
    expect(facts).toContain('画布流')
    expect(facts).not.toContain('需升级')
    expect(await page.locator('[data-template-row="tpk-future"] [data-template-facts]').innerText()).toContain('需升级')
    await page.fill(`[data-input="${saved.inputs[0].id}"] [data-text-input]`, '雪后的竹林')
    const from = relay.requests.length
    const before = (await app.invoke<{ source: string }[]>('list_history')).length
    expect(await wheelTo('[data-run]')).toBe(true)
    await page.click('[data-run]')
    const card = page.locator('[data-result-card][data-status="succeeded"]')
    await card.first().waitFor({ timeout: 20_000 })
    expect(await card.count()).toBe(1)
    const sent = relay.requests.slice(from).filter((r) => r.url === '/v1/images/generations')
    expect(sent.map((r) => JSON.parse(r.body).prompt)).toEqual(['雪后的竹林'])
    const history = await app.invoke<{ source: string; resultPath: string; title: string }[]>('list_history')
    expect(history.length).toBe(before + 1)
    const shown = await card.getAttribute('data-path')
    const entry = history.find((h) => h.resultPath === shown)
    expect(entry).toMatchObject({ source: 'template', title: '预览 · 竹林画布' })
    // The canvas keeps the run it had in the editor.
    expect((await app.invoke<Runs>('read_data_json', { fileName: 'graph-runs.json' })).runs[CANVAS_ID].id).toBe(editorRun.id)
    await card.first().scrollIntoViewIfNeeded()
    await bothThemeShots(page, 'templates-canvas-run')
  })

  it('a template needing a model the list lacks says so in the banner, at the step and beside the run button', async () => {
    const { page } = app
    const stored = await app.invoke<{ version: number; items: Pack[] }>('read_data_json', { fileName: 'templates.json' })
    const canvas = stored.items.find((t) => t.name === '竹林海报') as Pack
    const needsText = structuredClone({ ...canvas, id: 'tpk-needs-text', name: '竹林短句' })
    for (const n of needsText.workflow.doc?.nodes ?? []) if (n.type === 'ai.image') Object.assign(n, { type: 'ai.text', config: { vendor: 'deepseek', model: 'deepseek-chat' } })
    await app.invoke('write_data_json', { fileName: 'templates.json', value: { ...stored, items: [...stored.items, needsText] } })
    await page.click('[data-sidebar] [data-page="history"]')
    await openTemplate('竹林短句')
    const banner = page.locator('[data-template-detail] [data-models-banner]')
    await banner.waitFor()
    expect(await banner.innerText()).toContain('这个模板需要一个文字模型')
    expect(await page.locator('[data-template-detail] [data-step-missing]').innerText()).toBe('没有可用的模型')
    expect(await page.locator('[data-run-blocker]').innerText()).toBe('没有可用的模型，先到「账号 › 我的模型」添加')
    expect(await page.locator('[data-run]').isDisabled()).toBe(true)
    // At 1280×820 the note is in view and nothing lies over it; the run bar is the pane's
    // foot, with no part of the form behind or below it.
    expect(page.viewportSize()).toEqual({ width: 1280, height: 820 })
    const layout = await page.evaluate(() => {
      const rect = (sel: string) => document.querySelector(`[data-template-detail] ${sel}`)!.getBoundingClientRect()
      const note = rect('[data-step-missing]')
      const hit = document.elementFromPoint(note.left + 10, note.top + note.height / 2)
      const pane = document.querySelector('[data-template-detail]')!.getBoundingClientRect()
      const bar = rect('[data-run-bar]')
      const scroll = rect('[data-detail-scroll]')
      return {
        noteShown: !!hit?.closest('[data-step-missing]') && note.bottom <= scroll.bottom,
        barAtFoot: Math.round(pane.bottom - bar.bottom),
        formBelowBar: Math.round(scroll.bottom - bar.top),
      }
    })
    expect(layout).toEqual({ noteShown: true, barAtFoot: 0, formBelowBar: 0 })
    await bothThemeShots(page, 'templates-missing-model')
    // Beside the open template the list is narrow: its rows wrap between facts, never inside
    // one (a time stays "12/24 19:34" on one line).
    await page.setViewportSize({ width: 1024, height: 640 })
    const times = await page.locator('[data-template-facts]').evaluateAll((rows) =>
      rows.map((row) => {
        const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT)
        for (let t = walker.nextNode(); t; t = walker.nextNode()) {
          const m = /\d+\/\d+ \d\d:\d\d/.exec(t.textContent ?? '')
          if (!m) continue
          const range = document.createRange()
          range.setStart(t, m.index)
          range.setEnd(t, m.index + m[0].length)
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size
        }
        return 0
      }),
    )
    expect(times.length).toBeGreaterThan(0)
    expect(times.every((lines) => lines === 1)).toBe(true)
    await page.setViewportSize({ width: 1280, height: 820 })
    await banner.locator('[data-models-fix]').click()
    await page.waitForSelector('[data-account]')
  })
})

describe('the copies field', () => {
  it('shows the number the run uses: 9 typed at 4 reads 4, 0 reads 1, and another template starts at 1', async () => {
    const { page } = app
    await openTemplate('橘猫海报')
    const field = page.locator('[data-copies]')
    const run = page.locator('[data-run]')
    for (const [typed, shown, label] of [
      ['4', '4', '生成 4 份'],
      ['9', '4', '生成 4 份'],
      ['0', '1', '生成'],
      ['0', '1', '生成'],
      ['', '1', '生成'],
      ['3', '3', '生成 3 份'],
    ]) {
      await field.fill(typed)
      await field.press('Tab')
      expect([typed, await field.inputValue(), (await run.innerText()).trim()]).toEqual([typed, shown, label])
    }
    await openTemplate('竹林海报')
    expect([await field.inputValue(), (await run.innerText()).trim()]).toEqual(['1', '生成'])
    await page.click('[data-detail-close]')
  })
})

describe('the list of templates', () => {
  it('renames and deletes through a row’s menu; deleting asks first', async () => {
    const { page } = app
    await page.click('[data-sidebar] [data-page="templates"]')
    const menuOf = async (name: string) => {
      await page.locator('[data-template-row]', { hasText: name }).locator('[data-template-menu]').click()
      await page.getByRole('menuitem', { name: '删除', exact: true }).waitFor()
    }
    await menuOf('灯塔配图')
    // under its button, right edges lined up
    const button = (await page.locator('[data-template-row]', { hasText: '灯塔配图' }).locator('[data-template-menu]').boundingBox())!
    const menu = (await page.getByRole('menu').boundingBox())!
    expect([Math.round(menu.x + menu.width), Math.round(menu.y)]).toEqual([Math.round(button.x + button.width), Math.round(button.y + button.height + 4)])
    await bothThemeShots(page, 'templates-menu', showTheme)
    await page.getByRole('menuitem', { name: '重命名', exact: true }).click()
    expect(await page.locator('[data-rename-entry]').inputValue()).toBe('灯塔配图')
    await page.locator('[data-rename-entry]').fill('海边灯塔')
    await page.click('[data-rename-save]')
    await page.locator('[data-template-row]', { hasText: '海边灯塔' }).waitFor()
    await expect.poll(async () => (await templates()).some((t) => t.name === '海边灯塔')).toBe(true)

    const count = (await templates()).length
    await menuOf('海边灯塔')
    await page.getByRole('menuitem', { name: '删除', exact: true }).click()
    const ask = page.locator('[data-template-remove]', { hasText: '确定删除「海边灯塔」？' })
    await ask.waitFor()
    await bothThemeShots(page, 'templates-remove', showTheme)
    await ask.locator('[data-confirm-cancel]').click()
    await ask.waitFor({ state: 'detached' })
    expect((await templates()).length).toBe(count)
    await menuOf('海边灯塔')
    await page.getByRole('menuitem', { name: '删除', exact: true }).click()
    await ask.locator('[data-confirm-ok]').click()
    await page.locator('[data-template-row]', { hasText: '海边灯塔' }).waitFor({ state: 'detached' })
    expect((await templates()).map((t) => t.name)).not.toContain('海边灯塔')
    expect((await templates()).length).toBe(count - 1)
  })
})
