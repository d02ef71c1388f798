// Two `lumavesta serve` processes on one data directory, each with its tab: the newest
// page takes the data directory, the older one is told, writes what it holds and stops,
// so what each made stays on disk.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { openGenerate, startApp, watchPageErrors, type RunningApp } from './harness'

let first: RunningApp
let second: RunningApp | undefined

beforeAll(async () => {
  first = await startApp()
})

afterAll(async () => {
  await second?.stop()
  await first?.stop()
})

/** The ids of the canvases graphs.json holds, or none while it is not there. */
function storedCanvases(dataDir: string): string[] {
  try {
    const store = JSON.parse(readFileSync(join(dataDir, 'graphs.json'), 'utf8')) as { graphs?: { id: string }[] }
    return (store.graphs ?? []).map((g) => g.id).sort()
  } catch {
    return []
  }
}

async function openCanvases(page: Page): Promise<void> {
  await openGenerate(page, 'canvas')
  await page.waitForSelector('[data-canvas-workbench][data-loaded]')
}

/** The canvas the page shows now. */
function currentCanvas(page: Page): Promise<string> {
  return page.locator('[data-graph-list] [data-graph-item].current').getAttribute('data-graph-item') as Promise<string>
}

describe('a second serve beside a serve tab, on one data directory', () => {
  it('takes the data directory from the older tab once it has written, and each keeps what the other made', async () => {
    const older = first.page
    const olderErrors = watchPageErrors(older)
    await older.waitForSelector('[data-home]')
    await openCanvases(older)
    await older.click('[data-canvas-first]')
    await older.click('[data-canvas-side-tabs] [data-value="graphs"]')
    const a = await currentCanvas(older)

    second = await startApp({ dataDir: first.dataDir })
    const newer = second.page
    const newerErrors = watchPageErrors(newer)
    await newer.waitForSelector('[data-home]')
    // The older tab is told, and has written its canvas before the newer page read the stores.
    await older.waitForSelector('[data-door-taken]')
    expect(storedCanvases(first.dataDir)).toEqual([a])
    await openCanvases(newer)
    await newer.click('[data-canvas-side-tabs] [data-value="graphs"]')
    await newer.waitForSelector(`[data-graph-list] [data-graph-item="${a}"]`)
    await newer.click('[data-graph-list] [data-graph-add]')
    await newer.waitForSelector(`[data-graph-item="${a}"]:not(.current)`)
    const b = await currentCanvas(newer)
    await expect.poll(() => storedCanvases(first.dataDir)).toEqual([a, b].sort())

    // Continued in the older tab: it takes the data directory back and finds both.
    await older.click('[data-door-reload]')
    await newer.waitForSelector('[data-door-taken]')
    // Back on the page it showed, the canvas.
    await older.waitForSelector('[data-canvas-workbench][data-loaded]')
    await older.click('[data-canvas-side-tabs] [data-value="graphs"]')
    await older.waitForSelector(`[data-graph-list] [data-graph-item="${b}"]`)
    await older.waitForSelector(`[data-graph-list] [data-graph-item="${a}"]`)
    expect(storedCanvases(first.dataDir)).toEqual([a, b].sort())
    expect(olderErrors()).toEqual([])
    expect(newerErrors()).toEqual([])
  })

  it('hands over a studio prompt typed in the older tab just before the newer one opens', async () => {
    second ??= await startApp({ dataDir: first.dataDir })
    const older = first.page
    const newer = second.page
    // The first tab holds the data directory, the second shows its sheet.
    await older.waitForSelector('[data-sidebar]')
    if ((await older.locator('[data-door-taken]').count()) > 0) await older.click('[data-door-reload]')
    await newer.waitForSelector('[data-door-taken]')
    const prompt = '窗台上的橘猫'
    await openGenerate(older, 'studio')
    await older.fill('[data-studio-prompt]', prompt)
    await newer.click('[data-door-reload]')
    await older.waitForSelector('[data-door-taken]')
    await newer.waitForSelector('[data-sidebar]')
    await openGenerate(newer, 'studio')
    expect(await newer.inputValue('[data-studio-prompt]')).toBe(prompt)
    const stored = JSON.parse(readFileSync(join(first.dataDir, 'studio.json'), 'utf8')) as { draft: { prompt: string } }
    expect(stored.draft.prompt).toBe(prompt)
  })
})
