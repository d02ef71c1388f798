// The frame against a real `lumavesta serve` and Debian's chromium.
// Starts its own server until the shared harness takes this over.
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { chromium, type Browser, type Page } from 'playwright-core'

const BIN = process.env.LUMAVESTA_BIN ?? resolve(__dirname, '../../build-ui/lumavesta')

let server: ChildProcess
let browser: Browser
let dataDir: string
let url: string

function startServe(): Promise<string> {
  dataDir = mkdtempSync(join(tmpdir(), 'lv-e2e-'))
  server = spawn(BIN, ['serve', '--port', '0'], {
    env: { ...process.env, LUMAVESTA_DATA_DIR: dataDir, LUMAVESTA_CREDENTIALS: 'memory' },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  return new Promise((res, rej) => {
    let out = ''
    const timer = setTimeout(() => rej(new Error(`serve printed no URL: ${out}`)), 15_000)
    server.stdout?.on('data', (d: Buffer) => {
      out += d.toString()
      const m = /http:\/\/127\.0\.0\.1:\d+\/\?token=\w+/.exec(out)
      if (m) {
        clearTimeout(timer)
        res(m[0])
      }
    })
    server.on('exit', (code) => rej(new Error(`serve exited with ${code}: ${out}`)))
  })
}

async function openApp(): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } })
  await page.goto(url)
  await page.waitForSelector('[data-home]')
  return page
}

beforeAll(async () => {
  url = await startServe()
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  })
})

afterAll(async () => {
  await browser?.close()
  server?.kill()
  if (dataDir) rmSync(dataDir, { recursive: true, force: true })
})

describe('the app in a browser', () => {
  let page: Page

  it('boots to the home page and removes the boot overlay', async () => {
    page = await openApp()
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
    const file = join(dataDir, 'appearance.json')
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
    await page.close()
  })
})
