// The frame against a real `lumavesta serve` and Debian's chromium.
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { startApp, type RunningApp } from './harness'

let app: RunningApp

beforeAll(async () => {
  app = await startApp({ viewport: { width: 1280, height: 820 } })
})

afterAll(async () => {
  await app?.stop()
})

describe('the app in a browser', () => {
  let page: Page

  it('boots to the home page and removes the boot overlay', async () => {
    page = app.page
    await page.waitForSelector('[data-home]')
    await page.waitForFunction(() => document.getElementById('app-boot') === null, undefined, { timeout: 5000 })
    expect(await page.title()).toBe('Lumavesta')
    await page.waitForFunction(() => document.querySelector('[data-greeting]')?.textContent === '今天想做什么')
    expect(await page.locator('main').getAttribute('data-page')).toBe('home')
    expect(await page.locator('nav[data-sidebar] button[data-page]').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')))).toEqual(
      ['生图', '对话', '模板', '历史', '素材', '品牌', '邻座', '账号'],
    )
  })

  // Code that the page runs stays in the web view's memory: the markdown renderer waits
  // for a notice's detail, while the image editor's code is fetched once the page is idle
  // but not run (running it would also have brought its stylesheet).
  it('at rest the page has preloaded the image editor but not the markdown renderer', async () => {
    const loaded = async () =>
      page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name.replace(/^.*\//, '')))
    await expect.poll(loaded, { timeout: 8000 }).toContainEqual(expect.stringMatching(/^ImageEditor-.*\.js$/))
    expect((await loaded()).filter((name) => /^(ImageEditor-.*\.css|(markdown|NoticeMarkdown)-.*\.js)$/.test(name))).toEqual([])
  })

  it('a card opens the generate page in its mode', async () => {
    await page.click('[data-entry="canvas"]')
    const main = page.locator('main')
    expect(await main.getAttribute('data-page')).toBe('generate')
    expect(await main.getAttribute('data-start-mode')).toBe('canvas')
    await page.click('nav[data-sidebar] .brand')
    await page.waitForSelector('[data-home]')
  })

  it('F12 and a dropped file leave the page where it is', async () => {
    const prevented = await page.evaluate(() => {
      const key = new KeyboardEvent('keydown', { key: 'F12', cancelable: true, bubbles: true })
      const drop = new DragEvent('drop', { cancelable: true, bubbles: true })
      document.querySelector('main')?.dispatchEvent(drop)
      window.dispatchEvent(key)
      return [key.defaultPrevented, drop.defaultPrevented]
    })
    expect(prevented).toEqual([true, true])
  })

  // Sheet geometry in the real stylesheet, at 1280 × 820 below the 36 px title bar:
  // [left, top, width, height] of a sheet whose body is far taller than the window.
  it.each([
    ['default', '', [450, 52, 380, 752]],
    ['wide', 'is-sheet-wide', [210, 52, 860, 752]],
    ['form', 'is-sheet-form', [280, 66, 720, 724]],
    ['photo', 'is-sheet-photo', [320, 52, 640, 752]],
    ['photo fill', 'is-sheet-photo is-sheet-photo-fill', [280, 48, 720, 760]],
    ['photo compare', 'is-sheet-photo is-sheet-photo-compare', [24, 52, 1232, 752]],
  ])('a tall %s sheet stays inside the window below the title bar', async (_n, cls, box) => {
    const got = await page.evaluate((c) => {
      const root = document.createElement('div')
      root.className = `lv-sheet-root ${c}`
      root.innerHTML =
        '<div class="lv-sheet-backdrop"></div><div class="lv-sheet"><header class="lv-sheet-header">' +
        '<h2 class="lv-sheet-title">T</h2></header><div class="lv-sheet-body"><div style="height:3000px"></div></div></div>'
      document.body.appendChild(root)
      const r = (root.querySelector('.lv-sheet') as HTMLElement).getBoundingClientRect()
      root.remove()
      return [r.left, r.top, r.width, r.height].map(Math.round)
    }, cls)
    expect(got).toEqual(box)
  })

  it('the home cards draw their icon tile in the accent colours', async () => {
    const tiles = await page.locator('[data-entry] .tile').evaluateAll((els) => {
      const root = getComputedStyle(document.documentElement)
      const probe = document.createElement('span')
      document.body.appendChild(probe)
      const resolve = (v: string) => ((probe.style.color = v), getComputedStyle(probe).color)
      const want = [resolve(root.getPropertyValue('--accent')), resolve(root.getPropertyValue('--accent-foreground'))]
      const got = els.map((e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).color])
      probe.remove()
      return { want, got }
    })
    expect(tiles.got).toEqual(Array(4).fill(tiles.want))
  })

  it('the text asks for the shipped typeface (its most used slices, then the less used ones), a variable one that draws every weight', async () => {
    const font = await page.evaluate(async () => {
      await document.fonts.load('600 16px "Noto Sans SC Variable"', '今天想做什么')
      const faces = [...document.fonts]
      return {
        asked: getComputedStyle(document.querySelector('[data-greeting]') as Element)
          .fontFamily.split(',')
          .slice(0, 3)
          .map((f) => f.trim()),
        // the notices library brings a system font list of its own
        toasts: getComputedStyle(document.querySelector('.lv-toast-area') as Element).fontFamily === getComputedStyle(document.body).fontFamily,
        families: [...new Set(faces.map((f) => f.family.replace(/"/g, '')))],
        weights: [...new Set(faces.map((f) => f.weight))],
        drawn: ['400', '500', '600', '700'].map((w) => document.fonts.check(`${w} 16px "Noto Sans SC Variable"`, '今天想做什么')),
      }
    })
    expect(font).toEqual({
      asked: ['"Noto Sans SC Variable"', '"Noto Sans SC Variable Uncommon"', '"Noto Sans SC Variable Rare"'],
      toasts: true,
      families: ['Noto Sans SC Variable Rare', 'Noto Sans SC Variable Uncommon', 'Noto Sans SC Variable'],
      weights: ['100 900'],
      drawn: [true, true, true, true],
    })
    // The logo is decoded near the size it is drawn at, not at the window icon's 512 px.
    const logo = await page.locator('nav[data-sidebar] .brand img').evaluate((img: HTMLImageElement) => ({
      path: new URL(img.src).pathname,
      scale: img.naturalWidth / img.getBoundingClientRect().width,
    }))
    expect(logo.path).toBe('/lumalogo.png')
    expect(logo.scale).toBeGreaterThanOrEqual(2)
    expect(logo.scale).toBeLessThanOrEqual(4)
  })

  // Text drawn while its slice still loads is drawn with a system font meanwhile, which
  // WebKit keeps until its next memory release: the frame is drawn first with every slice
  // for its text loaded.
  it('the frame is first drawn with the typeface slices for its text already loaded', async () => {
    await page.addInitScript(() => {
      new MutationObserver((_, watch) => {
        const frame = document.getElementById('app')
        if (!frame || frame.childElementCount === 0 || frame.style.display === 'none') return
        watch.disconnect()
        const text = frame.textContent ?? ''
        const font = '16px "Noto Sans SC Variable", "Noto Sans SC Variable Uncommon", "Noto Sans SC Variable Rare"'
        Object.assign(window, { __firstDrawn: { text, ready: document.fonts.check(font, text) } })
      }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['style'] })
    })
    await page.reload()
    await page.waitForSelector('[data-home]')
    const first = (await page.evaluate(() => (window as { __firstDrawn?: unknown }).__firstDrawn)) as { text: string; ready: boolean }
    expect(first.text).toContain('生图')
    expect(first.text).toContain('邻座')
    expect(first.ready).toBe(true)
  })

  it('ambient motion stands still on a machine that paints without a GPU', async () => {
    let gpu = false
    try {
      gpu = readdirSync('/dev/dri').some((n) => n.startsWith('renderD'))
    } catch {
      // no /dev/dri at all
    }
    const motion = await page.evaluate(() => ({
      paint: document.documentElement.dataset.paint ?? null,
      motion: document.documentElement.dataset.motion,
      orbs: [...document.querySelectorAll('.app-atmosphere .orb, [data-entry] .orb')].map((e) => getComputedStyle(e).animationName),
    }))
    expect(motion.orbs.length).toBe(8)
    if (gpu) {
      expect(motion.paint).toBeNull()
    } else {
      expect(motion).toEqual({ paint: 'software', motion: 'still', orbs: Array(8).fill('none') })
    }
  })

  // The orbs lie under every page: a blur filter there was drawn again at each repaint
  // above it (15 times the raster of the page without them while an answer streamed), and
  // so were gradients painted with the page (1.5 to 2 times).
  it('text streaming over the chat page costs as much raster with the orbs behind it as without', async () => {
    await page.click('[data-sidebar] [data-page="chat"]')
    await page.waitForSelector('[data-chat-page] [data-chat-scroll]')
    const cdp = await page.context().newCDPSession(page)
    const rasterMs = async (orbs: boolean): Promise<number> => {
      await page.evaluate((on) => ((document.querySelector('.app-atmosphere') as HTMLElement).style.display = on ? '' : 'none'), orbs)
      const events: { name?: unknown; ph?: unknown; dur?: unknown }[] = []
      const collect = (e: { value: object[] }) => events.push(...e.value)
      cdp.on('Tracing.dataCollected', collect)
      const complete = new Promise((res) => cdp.once('Tracing.tracingComplete', res))
      await cdp.send('Tracing.start', { categories: 'cc,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' })
      await page.evaluate(async () => {
        const frame = () => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)))
        // Below earlier answers, a new one grows in the chat's message box, which follows it down.
        const box = document.querySelector('[data-chat-page] [data-chat-scroll]')!
        const earlier = Array.from({ length: 20 }, () => box.appendChild(document.createElement('p')))
        for (const p of earlier) p.textContent = '较早的一段回答，'.repeat(30)
        const answer = box.appendChild(document.createElement('p'))
        box.scrollTop = box.scrollHeight
        await frame()
        const text = '流式回答的一段文字，'.repeat(40)
        for (let i = 1; i <= 60; i++) {
          answer.textContent = text.slice(0, i * 6)
          box.scrollTop = box.scrollHeight
          await new Promise((res) => setTimeout(res, 16))
        }
        await frame()
        for (const p of [...earlier, answer]) p.remove()
      })
      await cdp.send('Tracing.end')
      await complete
      cdp.off('Tracing.dataCollected', collect)
      return events.filter((e) => e.name === 'RasterTask' && e.ph === 'X').reduce((sum, e) => sum + Number(e.dur ?? 0), 0) / 1000
    }
    const without = await rasterMs(false)
    const withOrbs = await rasterMs(true)
    await cdp.detach()
    expect(without).toBeGreaterThan(0)
    expect(withOrbs / without, `raster ${withOrbs.toFixed(0)} ms with the orbs, ${without.toFixed(0)} ms without`).toBeLessThan(1.25)
    await page.click('nav[data-sidebar] .brand')
    await page.waitForSelector('[data-home]')
  })

  it('the theme switch persists across a reload through appearance.json', async () => {
    const before = await page.evaluate(() => document.documentElement.classList.contains('dark'))
    await page.click('[data-theme-button]')
    await page.click('[data-collapse]')
    const file = join(app.dataDir, 'appearance.json')
    const want = before ? 'light' : 'dark'
    await expect
      .poll(() => {
        try {
          return JSON.parse(readFileSync(file, 'utf8')) as { theme?: string; sidebar?: string }
        } catch {
          return {}
        }
      }, { timeout: 5000 })
      .toMatchObject({ theme: want, sidebar: 'icons' })

    await page.reload()
    await page.waitForSelector('[data-home]')
    await page.waitForFunction((t) => document.documentElement.classList.contains(t), want)
    expect(await page.locator('nav[data-sidebar]').getAttribute('class')).toContain('is-icons')
  })
})
