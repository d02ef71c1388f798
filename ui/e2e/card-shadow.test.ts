// The cards that wear the card shadow's picture look as they do with the box-shadow it
// stands for: the studio's form, the grid's groups and cells, in both themes and at both
// window sizes, against a real `lumavesta serve`.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { openGenerate, settled, shotDir, showTheme, SMALL_VIEWPORT, startApp, type RunningApp } from './harness'

const LARGE_VIEWPORT = { width: 1920, height: 1080 }

let app: RunningApp
let page: Page

beforeAll(async () => {
  app = await startApp({ viewport: SMALL_VIEWPORT })
  page = app.page
  await page.waitForSelector('[data-home]')
  // Still orbs and no transitions, so that two shots differ only by how the shadows are drawn.
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important }' })
  await openGenerate(page, 'grid')
  await page.click('[data-grid-add-row]')
  await page.waitForSelector('[data-row-name]')
})

afterAll(async () => {
  await app?.stop()
})

interface Rect {
  x: number
  y: number
  width: number
  height: number
}

/**
 * The largest difference of one colour channel between two PNGs of the same size, and the
 * share of pixels that differ by more than 2 levels, outside the card `box` but for its
 * corners' squares of `corner` px (its inside is the card's own, where no shadow is drawn).
 */
function compare(a: string, b: string, box: Rect, corner: number): Promise<{ max: number; over: number }> {
  return page.evaluate(async ([a, b, box, corner]) => {
    const read = async (b64: string) => {
      const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: 'image/png' }))
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height)
      const ctx = canvas.getContext('2d') as OffscreenCanvasRenderingContext2D
      ctx.drawImage(bitmap, 0, 0)
      return [ctx.getImageData(0, 0, bitmap.width, bitmap.height).data, bitmap.width] as const
    }
    const [[da, w], [db]] = await Promise.all([read(a), read(b)])
    let max = 0
    let over = 0
    let seen = 0
    for (let i = 0; i < da.length; i += 4) {
      const x = (i / 4) % w
      const y = Math.floor(i / 4 / w)
      const inside = (v: number, from: number, size: number) => v >= from && v < from + size
      const edge = (v: number, from: number, size: number) => v < from + corner || v >= from + size - corner
      if (inside(x, box.x, box.width) && inside(y, box.y, box.height) && !(edge(x, box.x, box.width) && edge(y, box.y, box.height))) continue
      seen++
      const d = Math.max(Math.abs(da[i] - db[i]), Math.abs(da[i + 1] - db[i + 1]), Math.abs(da[i + 2] - db[i + 2]))
      max = Math.max(max, d)
      if (d > 2) over++
    }
    return { max, over: over / seen }
  }, [a, b, box, corner] as const)
}

/**
 * Shots of the card and as far around it as its shadow reaches (24 px of blur 8 px down:
 * 28 px up, 36 px aside, 44 px down): with the pictures, and with the root's mark taken
 * away (the box-shadow); the card's box in the shots and its corners' radius.
 */
async function shotsWithAndWithout(card: string): Promise<[string, string, Rect, number]> {
  await settled(page)
  const [clip, box, corner] = await page.$eval(card, (el) => {
    const r = el.getBoundingClientRect()
    const x = Math.max(0, Math.floor(r.left) - 36)
    const y = Math.max(0, Math.floor(r.top) - 28)
    const corner = Number.parseFloat(getComputedStyle(el).borderTopLeftRadius)
    return [
      { x, y, width: Math.min(innerWidth, Math.ceil(r.right) + 36) - x, height: Math.min(innerHeight, Math.ceil(r.bottom) + 44) - y },
      { x: r.left - x, y: r.top - y, width: r.width, height: r.height },
      corner,
    ] as const
  })
  const pictured = (await page.screenshot({ clip })).toString('base64')
  await page.evaluate(() => delete document.documentElement.dataset.cardShadows)
  await settled(page)
  const plain = (await page.screenshot({ clip })).toString('base64')
  await page.evaluate(() => (document.documentElement.dataset.cardShadows = ''))
  return [pictured, plain, box, corner]
}

describe('the card shadow drawn from its picture', () => {
  const cases = [
    ['grid', '[data-group]', SMALL_VIEWPORT],
    ['grid', '[data-cell]', LARGE_VIEWPORT],
    ['studio', '.studio-form', SMALL_VIEWPORT],
    ['studio', '.studio-form', LARGE_VIEWPORT],
  ] as const
  it.each(cases)('on the %s page (%s) at %o looks as the box-shadow does', async (mode, card, viewport) => {
    await page.setViewportSize(viewport)
    await openGenerate(page, mode)
    await page.waitForSelector(card)
    for (const theme of ['light', 'dark'] as const) {
      await showTheme(page, theme)
      // The picture is what paints the shadow: none there, and nothing would be compared.
      const drawn = await page.$eval(card, (el) => [getComputedStyle(el).borderImageSource, getComputedStyle(el).boxShadow])
      expect(drawn[0], theme).toMatch(/^url\("data:image\/png/)
      expect(drawn[1], theme).toBe('none')
      const [pictured, plain, box, corner] = await shotsWithAndWithout(card)
      if (shotDir) {
        const name = `card-shadow-${mode}-${viewport.width}-${theme}`
        writeFileSync(join(shotDir, `${name}-picture.png`), Buffer.from(pictured, 'base64'))
        writeFileSync(join(shotDir, `${name}-box-shadow.png`), Buffer.from(plain, 'base64'))
      }
      const diff = await compare(pictured, plain, box, corner)
      // The picture lies over the card's edge where the box-shadow lies under it, so the
      // edge's antialiased pixels at the corners come out a few levels darker; a shadow
      // of the wrong size, place or theme is tens of levels off over whole bands.
      expect(diff.max, `${mode} ${theme}`).toBeLessThanOrEqual(8)
      expect(diff.over, `${mode} ${theme}`).toBeLessThan(0.005)
    }
    await showTheme(page, 'light')
  })

  it('is drawn again for the other theme', async () => {
    const picture = () => page.evaluate(() => document.documentElement.style.getPropertyValue('--card-shadow-16'))
    await showTheme(page, 'light')
    const light = await picture()
    await showTheme(page, 'dark')
    await expect.poll(picture).not.toBe(light)
    await showTheme(page, 'light')
    await expect.poll(picture).toBe(light)
  })
})
