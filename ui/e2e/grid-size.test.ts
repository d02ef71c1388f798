// The grid's opening cost grows no faster than its rows: the grid tab is opened on 5 and
// on 50 stored rows, each in its own serve door and chromium, and the two times (from the
// click to the frame after the rows are in) are compared as a ratio.
import { describe, expect, it } from 'vitest'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startApp } from './harness'

/** tasks.json with `n` rows: a text cell, an AI image cell and an image output, the rest empty. */
function tasksFile(n: number): string {
  const keys = ['text-input-single', 'ai-image-generation', 'output-image']
  const cell = (i: number) => ({ cellIndex: i, moduleKey: keys[i] ?? '', inputData: i === 0 ? `格 ${i}` : '', mediaFiles: [] })
  const rows = Array.from({ length: n }, (_, r) => ({
    id: `row-size-${r}`,
    name: `行 ${r + 1}`,
    groupId: 'group-size',
    status: 'idle',
    cells: Array.from({ length: 12 }, (_, i) => cell(i)),
  }))
  return JSON.stringify({ version: 3, groups: [{ id: 'group-size', name: '默认分组' }], rows })
}

/** The best of three openings of the grid tab over `n` stored rows, in ms. */
async function openingTime(n: number): Promise<number> {
  const dataDir = mkdtempSync(join(tmpdir(), 'lv-e2e-gridsize-'))
  writeFileSync(join(dataDir, 'tasks.json'), tasksFile(n))
  const app = await startApp({ dataDir })
  try {
    const { page } = app
    const times: number[] = []
    for (let run = 0; run < 3; run++) {
      // The page starts over each time: the grid stays alive in it once opened.
      writeFileSync(join(dataDir, 'appearance.json'), JSON.stringify({ generateMode: 'studio' }))
      await page.goto(`${app.baseUrl}/`)
      await page.click('[data-sidebar] [data-page="generate"]')
      await page.waitForSelector('[data-generate-page][data-mode="studio"]')
      times.push(
        await page.evaluate(async (rows) => {
          const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res)))
          const t0 = performance.now()
          ;(document.querySelector('[data-generate-tabs] [data-value="grid"]') as HTMLElement).click()
          for (;;) {
            await frame()
            const grid = document.querySelector('[data-grid][data-loaded]')
            if (grid?.querySelector(`[data-row="row-size-${Math.min(rows, 3) - 1}"]`)) break
          }
          return performance.now() - t0
        }, n),
      )
    }
    return Math.min(...times)
  } finally {
    await app.stop()
    rmSync(dataDir, { recursive: true, force: true })
  }
}

describe('grid size', () => {
  it('opens 50 rows in less than 15 times the time of 5 rows', async () => {
    const small = await openingTime(5)
    const large = await openingTime(50)
    expect(large / small, `5 rows: ${small.toFixed(0)} ms, 50 rows: ${large.toFixed(0)} ms`).toBeLessThan(15)
  }, 600_000)
})
