// The library in a folder of 50,000 files: showing it costs little more than showing a
// folder of 20 (a ratio of two times in one run, never an absolute time: the core reads
// only names before the first entries go out, the rest follow in parts), only the entries
// near the view are mounted, and keyboard, menu and drag still reach entries far down the
// folder once all its parts are in.
import { existsSync, linkSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { injectTestBundle, startApp, type RunningApp } from './harness'

const MANY = 50_000
const FEW = 20

let app: RunningApp
let page: Page
let scratch: string
let root: string

const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAIElEQVR4nGP8z4APMOGVZRjVMKphVMOohlENoxpGsgYAmm0BH6mJ7pcAAAAASUVORK5CYII=',
  'base64',
)

/**
 * `n` files in `folder`: every other one a picture; names sort by their number. They are
 * hard links to two files, made (and removed) several times faster than files of their own.
 */
function fill(folder: string, n: number): void {
  mkdirSync(join(root, folder), { recursive: true })
  const pdf = join(scratch, 'one.pdf')
  const png = join(scratch, 'one.png')
  if (!existsSync(png)) {
    writeFileSync(pdf, 'pdf')
    writeFileSync(png, PNG)
  }
  for (let i = 0; i < n; i++) {
    const name = `f-${String(i).padStart(5, '0')}.${i % 2 ? 'pdf' : 'png'}`
    linkSync(i % 2 ? pdf : png, join(root, folder, name))
  }
}
const nameOf = (folder: string, i: number) => `${folder}/f-${String(i).padStart(5, '0')}.${i % 2 ? 'pdf' : 'png'}`

/** The open folder's listing is whole: its later parts are in. */
const whole = () => page.waitForSelector('[data-library-page][data-loading-rest="false"]')
const mounted = () => page.locator('[data-main-panel] [data-entry]').count()
const active = () => page.evaluate(() => document.activeElement?.getAttribute('data-entry') ?? null)

/** ms from a click on `folder` in the tree to the frame after its first entry is in. */
function openingTime(folder: string): Promise<number> {
  return page.evaluate(async (folder) => {
    const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res)))
    const label = document.querySelector(`[data-tree-panel] [data-tree-node="${folder}"] > [data-tree-row] [data-tree-label]`)
    const t0 = performance.now()
    ;(label as HTMLElement).click()
    for (;;) {
      await frame()
      if (document.querySelector(`[data-main-panel] [data-entry^="${folder}/"]`)) break
    }
    return performance.now() - t0
  }, folder)
}

beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'lv-e2e-library-size-'))
  root = join(scratch, 'root')
  fill('few', FEW)
  fill('many', MANY)
  const dataDir = join(scratch, 'data')
  mkdirSync(dataDir)
  writeFileSync(join(dataDir, 'library.json'), JSON.stringify({ version: 1, root, favorites: [] }))
  app = await startApp({ dataDir, bypassCSP: true })
  page = app.page
  await page.waitForSelector('[data-home]')
  await injectTestBundle(page, 'library-entry.ts', '__library')
  await page.locator('[data-sidebar] [data-page="library"]').click()
  await page.waitForSelector('[data-library-page][data-phase="ready"] [data-main-panel] [data-entry="many"]')
}, 180_000)

// Making and removing 50,000 entries takes its time on a loaded machine.
afterAll(async () => {
  await app?.stop()
  if (scratch) rmSync(scratch, { recursive: true, force: true })
}, 180_000)

describe('a library folder of 50,000 files', () => {
  it('shows its first entries within 12 times the time of 20 files, mounting only what is near the view', async () => {
    // The best of three each, the two folders in turn.
    let few = Infinity
    let many = Infinity
    for (let run = 0; run < 3; run++) {
      few = Math.min(few, await openingTime('few'))
      many = Math.min(many, await openingTime('many'))
    }
    expect(many / few, `${FEW} files: ${few.toFixed(0)} ms, ${MANY} files: ${many.toFixed(0)} ms`).toBeLessThan(12)
    expect(await mounted()).toBeLessThan(100)

    // The grid of the smallest tiles, scrolled to its end.
    await whole()
    await page.locator('[data-view="grid"]').hover()
    await page.locator('[data-tile="s"]').click()
    await page.waitForSelector('[data-library-items][data-layout="grid"]')
    await page.locator('[data-main-panel]').evaluate((panel) => (panel.scrollTop = panel.scrollHeight))
    await page.waitForSelector(`[data-main-panel] [data-entry="${nameOf('many', MANY - 1)}"]`)
    expect(await mounted()).toBeLessThan(400)
    await page.locator('[data-view="list"]').click()
    await page.waitForSelector('[data-library-items][data-layout="rows"]')
  }, 120_000)

  // A drag of the scroll bar mounts a screenful of new entries at every frame. The CPU time
  // of the page's tasks, from a trace (what the machine's other load stretches least): the
  // thumbnails cost what the list does (0.9 times; they took 1.6 to 1.9 times as much, each
  // tile building its icons, a blur behind hidden buttons and its picture's loading).
  it('scrolling the thumbnails costs what scrolling the list does, and the pictures in view come once it stops', async () => {
    await whole()
    // Tiles of the middle size, as a new library shows them; the list comes back meanwhile.
    await page.locator('[data-view="grid"]').hover()
    await page.locator('[data-tile="m"]').click()
    await page.locator('[data-view="list"]').click()
    await page.waitForSelector('[data-library-items][data-layout="rows"]')
    const panel = page.locator('[data-main-panel]')
    await panel.evaluate((panel) => (panel.scrollTop = 0))
    const cdp = await page.context().newCDPSession(page)
    const events: { name?: unknown; ph?: unknown; ts?: number; tdur?: number; tid?: unknown; pid?: unknown; cat?: string; args?: { name?: string } }[] = []
    const collect = (e: { value: object[] }) => events.push(...e.value)
    cdp.on('Tracing.dataCollected', collect)
    const traced = new Promise((res) => cdp.once('Tracing.tracingComplete', res))
    await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline,blink.user_timing', transferMode: 'ReportEvents' })
    const firstPictures = await page.evaluate(async () => {
      const frame = () => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)))
      const panel = document.querySelector('[data-main-panel]')!
      // Down to the end and back, 20 frames each way.
      const scroll = async (name: string) => {
        performance.mark(`${name}-start`)
        for (let i = 1; i <= 40; i++) {
          panel.scrollTop = (panel.scrollHeight - panel.clientHeight) * (i <= 20 ? i / 20 : (40 - i) / 20)
          await new Promise((res) => requestAnimationFrame(res))
        }
        await frame()
        performance.mark(`${name}-end`)
      }
      await scroll('list')
      // Once the scrolling has stopped, a new layout shows the pictures in view at once.
      await new Promise((res) => setTimeout(res, 300))
      ;(document.querySelector('[data-view="grid"]') as HTMLElement).click()
      await frame()
      const first = [...panel.querySelectorAll('[data-library-items] img')].every((img) => img.hasAttribute('src'))
      await new Promise((res) => setTimeout(res, 300))
      await scroll('grid')
      panel.scrollTop = panel.scrollHeight / 2
      return first
    })
    await cdp.send('Tracing.end')
    await traced
    cdp.off('Tracing.dataCollected', collect)
    await cdp.detach()
    const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
    const mark = (name: string) => events.find((e) => e.name === name && e.cat?.includes('user_timing'))?.ts ?? NaN
    const cpu = (name: string) =>
      events
        .filter((e) => e.name === 'RunTask' && e.ph === 'X' && e.tid === main?.tid && e.pid === main?.pid)
        .filter((e) => e.ts! >= mark(`${name}-start`) && e.ts! <= mark(`${name}-end`))
        .reduce((sum, e) => sum + (e.tdur ?? 0) / 1000, 0)
    const [list, grid] = [cpu('list'), cpu('grid')]
    expect(list).toBeGreaterThan(0)
    expect(grid / list, `CPU of the list's scroll ${list.toFixed(0)} ms, of the thumbnails' ${grid.toFixed(0)} ms`).toBeLessThan(1.25)
    expect(firstPictures).toBe(true)
    // Where the scrolling stops, every picture in view loads.
    await expect
      .poll(() =>
        panel.evaluate((panel) => {
          const box = panel.getBoundingClientRect()
          const shown = [...panel.querySelectorAll<HTMLImageElement>('[data-library-items] img')].filter((img) => {
            const r = img.getBoundingClientRect()
            return r.bottom > box.top && r.top < box.bottom
          })
          return shown.length > 0 && shown.every((img) => img.complete && img.naturalWidth > 0)
        }),
      )
      .toBe(true)
    await page.locator('[data-view="list"]').click()
    await page.waitForSelector('[data-library-items][data-layout="rows"]')
  })

  // A list laid out in a box that is already scrolled shows what is in view in the frames
  // right after, before any scroll event tells it where the box is: the other layout after
  // a switch of view, and the search results and the folder again, each a list mounted anew.
  it('at row 200, a switch of view and a list mounted anew draw the entries in view at once', async () => {
    await whole()
    const panel = page.locator('[data-main-panel]')
    const covered = () =>
      panel.evaluate((panel) => {
        const box = panel.getBoundingClientRect()
        const shown = [...panel.querySelectorAll('[data-entry]')]
          .map((e) => e.getBoundingClientRect())
          .filter((r) => r.bottom > box.top && r.top < box.bottom)
        const reach = shown.length ? [Math.min(...shown.map((r) => r.top)), Math.max(...shown.map((r) => r.bottom))] : [Infinity, -Infinity]
        return { scrolled: panel.scrollTop > 0, covered: reach[0] <= box.top + 40 && reach[1] >= box.bottom - 40 }
      })
    const switched = async (view: 'grid' | 'list') => {
      await page.evaluate(async (view) => {
        ;(document.querySelector(`[data-view="${view}"]`) as HTMLElement).click()
        await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)))
      }, view)
      return covered()
    }
    // Row 200 of the list at the top of the box.
    await panel.evaluate((panel) => {
      const first = panel.querySelector('[data-entry]')!.getBoundingClientRect()
      panel.scrollTop = 200 * (first.height + 2)
    })
    await page.waitForSelector(`[data-main-panel] [data-entry="${nameOf('many', 200)}"]`)
    expect(await switched('grid')).toEqual({ scrolled: true, covered: true })
    expect(await switched('list')).toEqual({ scrolled: true, covered: true })

    // Search results (500 at most, most of them here) replace the folder's list, and the
    // folder's list comes back when the search ends; the box stays where it was.
    await page.keyboard.press('Control+f')
    await page.locator('[data-search-input]').pressSequentially('f-')
    await page.waitForSelector('[data-library-page][data-results="true"] [data-group="here"] [data-entry]')
    expect(await covered()).toEqual({ scrolled: true, covered: true })
    await page.locator('[data-search-input]').press('Escape')
    await page.waitForSelector('[data-library-page]:not([data-results="true"]) [data-library-items] [data-entry]')
    expect(await covered()).toEqual({ scrolled: true, covered: true })
  })

  it('Tab walks past the view, and the focused entry stays while scrolled away', async () => {
    await whole()
    await page.locator('[data-main-panel]').evaluate((panel) => (panel.scrollTop = 0))
    await page.locator(`[data-entry="${nameOf('many', 0)}"]`).focus()
    // Each row holds three stops: the entry, its star and its "更多" button.
    for (let i = 0; i < 3 * 38; i++) await page.keyboard.press('Tab')
    expect(await active()).toBe(nameOf('many', 38))
    // The browser scrolled the focused row into view.
    const inView = await page.evaluate(() => {
      const r = document.activeElement!.getBoundingClientRect()
      const p = document.querySelector('[data-main-panel]')!.getBoundingClientRect()
      return r.top >= p.top && r.bottom <= p.bottom
    })
    expect(inView).toBe(true)

    // Scrolled to the end, the focused row stays mounted and focused.
    await page.locator('[data-main-panel]').evaluate((panel) => (panel.scrollTop = panel.scrollHeight))
    await page.waitForSelector(`[data-main-panel] [data-entry="${nameOf('many', MANY - 1)}"]`)
    expect(await active()).toBe(nameOf('many', 38))
    expect(await mounted()).toBeLessThan(100)
  })

  it('the last entry opens its menu and its rename sheet; a drag of it survives scrolling it away', async () => {
    const last = nameOf('many', MANY - 2)
    await page.locator('[data-main-panel]').evaluate((panel) => (panel.scrollTop = panel.scrollHeight))
    await page.locator(`[data-entry="${last}"]`).click({ button: 'right' })
    await page.locator('[data-library-menu]').waitFor()
    await page.locator('[data-menu-item="rename"]').click()
    expect(await page.locator('[data-workflow-overlay] [data-sheet-input]').inputValue()).toBe(last.split('/')[1])
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-workflow-overlay]', { state: 'detached' })

    const drag = await page.evaluate(async (last) => {
      const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res)))
      // Not held by the focus: only the drag keeps it.
      ;(document.activeElement as HTMLElement | null)?.blur()
      const el = document.querySelector(`[data-entry="${last}"]`)!
      const dt = new DataTransfer()
      el.dispatchEvent(new DragEvent('dragstart', { dataTransfer: dt, bubbles: true, cancelable: true }))
      const panel = document.querySelector('[data-main-panel]')!
      panel.scrollTop = 0
      for (let i = 0; i < 5; i++) await frame()
      const kept = el.isConnected
      el.dispatchEvent(new DragEvent('dragend', { dataTransfer: dt, bubbles: true }))
      for (let i = 0; i < 5; i++) await frame()
      return { kept, gone: !el.isConnected, payload: JSON.parse(dt.getData('application/x-lumavesta-media')) }
    }, last)
    expect(drag).toEqual({
      kept: true,
      gone: true,
      payload: { source: 'library', kind: 'image', name: last.split('/')[1], path: join(root, last), mimeType: 'image/png' },
    })
  })
})
