// What a new user meets first, against a real `lumavesta serve` in local mode and Debian's
// chromium: no e-mail on the account yet, and no usable LAN card on this machine (its one
// address is no private one). The e-mail chip in the workflows' headers until the address
// is verified; one toast for a LAN error however often it comes.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { bothThemeShots, openGenerate, startApp, toastsGone, type RunningApp } from './harness'

const SIZES = [
  { width: 1024, height: 640 },
  { width: 1280, height: 820 },
  { width: 1920, height: 1080 },
]
const NO_CARD = '没有可用的局域网网卡'

let app: RunningApp
let page: Page

beforeAll(async () => {
  app = await startApp({ env: { LUMAVESTA_SERVICE_URL: '' } })
  page = app.page
  await page.waitForSelector('[data-home]')
})

afterAll(async () => {
  await app?.stop()
})

const chip = (scope: string) => page.locator(`${scope} [data-email-chip]`)

async function openChat(): Promise<void> {
  await page.click('nav[data-sidebar] button[data-page="chat"]')
  await page.waitForSelector('[data-chat-page][data-loaded]')
}

describe('the e-mail chip', () => {
  // Fifteen views, each shot and looked over in both themes: a slow machine needs the time.
  it('shows in the studio, grid, canvas, chat and templates headers, opens the account page, and goes once the address is verified', { timeout: 300_000 }, async () => {
    for (const mode of ['studio', 'grid', 'canvas'] as const) {
      await openGenerate(page, mode)
      await chip('[data-generate-page] header').waitFor()
      expect((await chip('[data-generate-page] header').innerText()).trim()).toBe('请先验证邮箱 · 去账号')
      for (const size of SIZES) {
        await page.setViewportSize(size)
        await bothThemeShots(page, `email-chip-${mode}-${size.width}`)
      }
    }
    await openChat()
    await chip('[data-chat-page] header').waitFor()
    for (const size of SIZES) {
      await page.setViewportSize(size)
      await bothThemeShots(page, `email-chip-chat-${size.width}`)
    }
    // Template runs generate too.
    await page.click('nav[data-sidebar] button[data-page="templates"]')
    await chip('[data-templates-page] header').waitFor()
    for (const size of SIZES) {
      await page.setViewportSize(size)
      await bothThemeShots(page, `email-chip-templates-${size.width}`)
    }
    await openChat()
    await page.setViewportSize(SIZES[1])

    await chip('[data-chat-page] header').click()
    await page.waitForSelector('main[data-page="account"] [data-email-input]')
    await page.fill('[data-email-input]', 'wang@qq.com')
    await page.keyboard.press('Escape')
    await page.click('[data-send-code]')
    await page.fill('[data-code-input]', '482913')
    await page.click('[data-verify]')
    await page.locator('[data-banner="ok"]', { hasText: '邮箱已绑定' }).waitFor()

    // Both pages stayed alive behind the account page: the account change told them.
    await openChat()
    await chip('[data-chat-page]').waitFor({ state: 'detached' })
    await openGenerate(page, 'canvas')
    await chip('[data-generate-page]').waitFor({ state: 'detached' })
    await page.click('nav[data-sidebar] button[data-page="templates"]')
    await page.waitForSelector('[data-templates-page]')
    await chip('[data-templates-page]').waitFor({ state: 'detached' })
  })
})

/** Counts every toast that has come up with `text` since the call. */
async function countToasts(text: string): Promise<() => Promise<number>> {
  await page.evaluate((t) => {
    const seen = new WeakSet<Element>()
    const w = window as unknown as { __toasts: number }
    w.__toasts = 0
    const look = () => {
      for (const el of document.querySelectorAll('[data-sonner-toast]')) {
        if (!seen.has(el) && el.textContent?.includes(t)) {
          seen.add(el)
          w.__toasts += 1
        }
      }
    }
    new MutationObserver(look).observe(document.body, { childList: true, subtree: true })
  }, text)
  return () => page.evaluate(() => (window as unknown as { __toasts: number }).__toasts)
}

describe('a LAN error', () => {
  it('toasts once for three quick refreshes, and not again on opening the grid or the canvas', async () => {
    await page.setViewportSize(SIZES[1])
    await toastsGone(page)
    const shown = await countToasts(NO_CARD)
    await page.click('nav[data-sidebar] button[data-page="nearby"]')
    await page.waitForSelector('[data-lan-refresh]')
    // Clicked in the page: the first toast comes up over the button.
    await page.$eval('[data-lan-refresh]', async (b) => {
      for (let i = 0; i < 3; i++) {
        ;(b as HTMLElement).click()
        await new Promise((r) => setTimeout(r, 150))
      }
    })
    await page.locator('[data-sonner-toast]', { hasText: NO_CARD }).first().waitFor()
    await bothThemeShots(page, 'nearby-one-lan-error')
    await toastsGone(page)
    expect(await shown()).toBe(1)

    // Opening the grid and the canvas scans again by itself: the known error stays quiet.
    await openGenerate(page, 'canvas')
    await page.waitForSelector('[data-canvas-workbench][data-loaded]')
    await page.waitForTimeout(1500)
    await openGenerate(page, 'grid')
    const works = page.locator('[data-grid] [data-lan-works-refresh]')
    await works.waitFor()
    await page.waitForTimeout(1500)
    await expect.poll(() => works.isEnabled()).toBe(true)
    expect(await shown()).toBe(1)

    // The works list's own refresh is the user asking: the error shows again.
    await works.click()
    await page.locator('[data-sonner-toast]', { hasText: NO_CARD }).first().waitFor()
    expect(await shown()).toBe(2)
  })
})
