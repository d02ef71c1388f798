// Every page and every view of it, opened the way a new user opens them, against a real
// `lumavesta serve` in local mode: at 1024×640 in both themes, no uncaught error and no
// console error, no control that scrolling cannot bring into the window, no text cut by
// its box and no text drawn over another. The data a view needs (a library folder with
// pictures, history entries) is made on disk before the app starts, as a user would have it.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { checkLook, openGenerate, settled, shotDir, showTheme, SMALL_VIEWPORT, startApp, watchPageErrors, type RunningApp } from './harness'

let app: RunningApp
let page: Page
let scratch: string
let root: string
let pageErrors: () => string[]
let picture: Buffer
/** What the views opened so far showed wrong, one line each. */
const faults: string[] = []
/** The theme the next view is looked at first: alternating saves a switch per view. */
let first: 'light' | 'dark' = 'light'

beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'lv-e2e-sweep-'))
  root = join(scratch, 'library')
  app = await startApp({ viewport: SMALL_VIEWPORT, env: { LUMAVESTA_SERVICE_URL: '' } })
  page = app.page
  pageErrors = watchPageErrors(page)
  await page.waitForSelector('[data-home]')
  picture = Buffer.from(await page.evaluate(drawPicture, [240, 180] as [number, number]), 'base64')
  for (const rel of ['海报/海报-1.png', '海报/海报-2.png', '海报/海报-3.png', '海报/草图/草图-1.png', '海报/说明.txt']) {
    mkdirSync(join(root, rel, '..'), { recursive: true })
    writeFileSync(join(root, rel), rel.endsWith('.png') ? picture : '说明')
  }
})

afterAll(async () => {
  await app?.stop()
  if (scratch) rmSync(scratch, { recursive: true, force: true })
})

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
}

/** The faults noted so far, cleared. */
function noted(): string[] {
  return faults.splice(0)
}

async function openPage(id: string, ready: string): Promise<void> {
  await page.click(`nav[data-sidebar] button[data-page="${id}"]`)
  await page.waitForSelector(ready)
}

describe('the sweep at 1024×640', () => {
  it('the home page and the generate page in its three modes', async () => {
    await look('home')
    for (const mode of ['studio', 'grid', 'canvas'] as const) {
      await openGenerate(page, mode)
      if (mode === 'grid') await page.waitForSelector('[data-grid][data-loaded]')
      if (mode === 'canvas') await page.waitForSelector('[data-canvas-workbench][data-loaded]')
      await look(`generate-${mode}`)
    }
    expect(noted()).toEqual([])
  })

  it('the library in list and thumbnail views, after a sub-folder change and after coming back', { timeout: 120_000 }, async () => {
    await openPage('library', '[data-library-page][data-phase="setup"]')
    await look('library-setup')
    await page.click('[data-setup-choose]')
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
    expect(noted()).toEqual([])
  })

  it('history with an image and a text entry, and the sheet of each', async () => {
    const outputs = join(app.dataDir, 'outputs')
    mkdirSync(outputs, { recursive: true })
    writeFileSync(join(outputs, 'gen-1.png'), picture)
    const now = Date.now()
    writeFileSync(
      join(app.dataDir, 'history.json'),
      JSON.stringify([
        { id: 'studio-1', kind: 'image', title: '海边的橘猫，黄昏', createdAt: now - 60_000, resultText: null, resultPath: join(outputs, 'gen-1.png'), source: 'studio' },
        { id: 'chat-1', kind: 'text', title: '新品文案', createdAt: now - 3_600_000, resultText: '秋日限定，温暖上新。\n把傍晚带回家。', resultPath: null, source: 'chat' },
      ]),
    )
    await openPage('history', '[data-history-page] [data-history-row]')
    await look('history')
    await page.locator('[data-history-row]').nth(0).click()
    await page.waitForSelector('[data-image-detail] [data-pane-image="shown"]')
    await look('history-image-sheet')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-image-detail]', { state: 'detached' })
    await page.locator('[data-history-row]').nth(1).click()
    await page.waitForSelector('[data-detail-caption]')
    await look('history-text-sheet')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-workflow-overlay]', { state: 'detached' })
    expect(noted()).toEqual([])
  })

  it('chat, the templates page’s tabs, the brand page, Nearby and the account page', async () => {
    await openPage('chat', '[data-chat-page][data-loaded]')
    await look('chat')
    await openPage('templates', '[data-templates-page][data-tab="local"]')
    await look('templates-local')
    await page.click('[data-templates-tabs] [data-value="market"]')
    await page.waitForSelector('[data-templates-page][data-tab="market"]')
    await look('templates-market')
    await page.click('[data-templates-tabs] [data-value="local"]')
    await openPage('brand', '[data-brand-page][data-loaded]')
    await look('brand')
    await openPage('nearby', '[data-nearby-page]')
    await look('nearby')
    await openPage('account', '[data-account]')
    await look('account')
    expect(noted()).toEqual([])
  })
})
