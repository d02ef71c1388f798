// The frame against a real `lumavesta serve` and Debian's chromium.
import { readFileSync } from 'node:fs'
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
