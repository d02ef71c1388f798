// The agreement gate and the notices against a real `lumavesta serve`: in local mode,
// and in remote mode against the fake product service running beside it.
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { settledShot, showTheme, startApp, type RunningApp } from './harness'
import { startFakeService, type FakeService } from './fake-service'


const DAY = 86_400_000
const PUBLISHED = Date.UTC(2025, 5, 12, 4)

const agreementDoc = (version: number) => ({
  version,
  title: `Lumavesta 用户协议（第 ${version} 版）`,
  body:
    `<p>这是服务端的第 ${version} 版协议，<red><b>红色条款</b></red>请仔细阅读。</p>` +
    '<h3>一、条款</h3><p>详见 <a href="https://example.com/terms">完整条款</a>。<script>alert(1)</script></p>',
  publishedAt: PUBLISHED,
})

const NOTICES = {
  items: [
    { id: 'n-maint', kind: 'notice', title: '服务维护', body: '今晚 **22:00** 维护一小时，详见 [维护公告](https://example.com/maint)。', createdAt: Date.now() - DAY },
    { id: 'n-update', kind: 'update', title: '新版本 0.2.0', body: '修复了若干问题。', createdAt: Date.now() - 2 * DAY },
  ],
}

const gate = '[data-agreement-gate] [role="dialog"]'

function readJson(dir: string, name: string): Record<string, unknown> {
  return JSON.parse(readFileSync(join(dir, name), 'utf8')) as Record<string, unknown>
}

async function shots(page: Page, name: string): Promise<void> {
  for (const theme of ['light', 'dark'] as const) {
    await showTheme(page, theme)
    await settledShot(page, `${name}-${theme}`)
  }
}

async function accept(page: Page): Promise<void> {
  await page.check('[data-consent]')
  await page.click('[data-accept]')
  await page.waitForSelector(gate, { state: 'detached' })
}

describe('local mode', () => {
  let app: RunningApp | undefined

  afterAll(async () => {
    await app?.stop()
  })

  it('a first start shows the built-in agreement; accepting writes the file; a reload shows none', async () => {
    app = await startApp({ firstStart: true, env: { LUMAVESTA_SERVICE_URL: '' } })
    const page = app.page
    await page.waitForSelector(gate)
    expect(await page.getAttribute(gate, 'aria-label')).toBe('Lumavesta 用户协议')
    expect(await page.locator('[data-kicker]').count()).toBe(0)
    expect(await page.textContent('[data-subtitle]')).toBe('请阅读并同意后开始使用')
    expect(await page.locator('[data-meta]').count()).toBe(0)
    expect(await page.locator('[data-agreement-body] h3').count()).toBe(9)
    expect(await page.getAttribute('[data-content-row]', 'inert')).not.toBeNull()
    expect(await page.isDisabled('[data-accept]')).toBe(true)
    await shots(page, 'gate-local-first')

    // Escape leaves the gate where it is.
    await page.keyboard.press('Escape')
    expect(await page.locator(gate).count()).toBe(1)

    await accept(page)
    const stored = readJson(app.dataDir, 'agreement.json')
    expect(stored).toEqual({ version: 1, accepted: { version: 1, acceptedAt: expect.any(Number), source: 'bundled' } })
    expect(await page.getAttribute('[data-content-row]', 'inert')).toBeNull()

    await page.reload()
    await page.waitForSelector('[data-home]')
    await page.waitForSelector('[data-notice-bell]')
    expect(await page.locator(gate).count()).toBe(0)
    expect(await page.getAttribute('[data-notice-bell]', 'aria-label')).toBe('通知')
    expect(await page.locator('[data-unread-dot]').count()).toBe(0)
    expect(await page.locator('[data-update-entry]').count()).toBe(0)

    await page.click('[data-notice-bell]')
    await page.waitForSelector('[data-notices-host] [data-empty-state]')
    expect(await page.textContent('[data-notices-host] [data-empty-state] h2')).toBe('还没有通知')
    // Closed by its own control as well as by Escape and the backdrop.
    await page.click('[data-notices-host] [data-sheet-done]')
    await page.waitForSelector('[data-notices-host]', { state: 'detached' })
  })

  it('"不同意并退出" ends serve with code 0', async () => {
    await app?.stop()
    app = await startApp({ firstStart: true, env: { LUMAVESTA_SERVICE_URL: '' } })
    await app.page.waitForSelector(gate)
    await app.page.click('[data-decline]')
    expect(await app.exited).toBe(0)
  })
})

describe('remote mode against the fake product service', () => {
  let service: FakeService
  let dataDir: string
  let opener: string
  let app: RunningApp | undefined

  beforeAll(async () => {
    service = await startFakeService()
    dataDir = mkdtempSync(join(tmpdir(), 'lv-e2e-remote-'))
    // xdg-open stand-in: records what the core asked it to open.
    opener = mkdtempSync(join(tmpdir(), 'lv-e2e-opener-'))
    writeFileSync(join(opener, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${opener}/opened.txt"\n`)
    chmodSync(join(opener, 'xdg-open'), 0o755)
    await service.route('GET', '/agreement', 200, agreementDoc(2))
    await service.route('GET', '/notices', 200, NOTICES)
  })

  afterAll(async () => {
    await app?.stop()
    await service?.stop()
    rmSync(dataDir, { recursive: true, force: true })
    rmSync(opener, { recursive: true, force: true })
  })

  const start = (extra: Record<string, string> = {}) =>
    startApp({ firstStart: true, dataDir, env: { ...service.env, PATH: `${opener}:${process.env.PATH}`, ...extra } })
  const paths = async () => (await service.requests()).map((r) => r.path).filter((p) => p !== '/')
  const opened = () => {
    try {
      return readFileSync(join(opener, 'opened.txt'), 'utf8').trim().split('\n')
    } catch {
      return []
    }
  }

  it('a first start asks only for the agreement, and the services start on acceptance', async () => {
    app = await start()
    const page = app.page
    await page.waitForSelector(`${gate} [data-agreement-body] a`)
    expect(await page.getAttribute(gate, 'aria-label')).toBe('Lumavesta 用户协议（第 2 版）')
    expect(await page.textContent('[data-meta]')).toBe('2025-06-12')
    expect(await page.locator('[data-agreement-body] script').count()).toBe(0)
    expect(await page.locator('[data-agreement-body] .agreement-c-red').count()).toBe(1)
    await shots(page, 'gate-remote-first')

    // A link in the body goes to the system browser.
    await page.click('[data-agreement-body] a')
    await expect.poll(opened).toEqual(['https://example.com/terms'])
    expect(page.url()).toBe(`${app.baseUrl}/`)

    await page.check('[data-consent]')
    expect(await paths()).toEqual(['/agreement'])
    await page.click('[data-accept]')
    await page.waitForSelector(gate, { state: 'detached' })
    expect(readJson(dataDir, 'agreement.json')).toEqual({
      version: 1,
      accepted: { version: 2, acceptedAt: expect.any(Number), source: 'remote' },
      cache: agreementDoc(2),
    })
    await expect.poll(paths).toEqual(expect.arrayContaining(['/agreement', '/catalog/models.json', '/notices']))

    // The update notice asked for a download the core refuses here: no update entry.
    await page.waitForSelector('[data-notice-bell] [data-unread-dot]')
    expect(await page.getAttribute('[data-notice-bell]', 'aria-label')).toBe('通知，有未读')
    expect(await page.locator('[data-update-entry]').count()).toBe(0)
    await expect.poll(() => readJson(dataDir, 'notices-state.json').items).toHaveLength(2)
    await shots(page, 'frame-bell-expanded')

    // Folded to icons, the bell is a round item; hidden, it moves to the title bar.
    await page.click('[data-collapse]')
    await page.waitForSelector('nav[data-sidebar].is-icons [data-notice-bell] [data-unread-dot]')
    await shots(page, 'frame-bell-icons')
    await page.click('[data-collapse]')
    await page.waitForSelector('[data-title-bar] [data-notice-bell] [data-unread-dot]')
    await shots(page, 'frame-bell-titlebar')
    await page.click('[data-title-bar] [data-notice-bell]')
    await page.waitForSelector('[data-notices-host] [data-notice-id]')
    await page.click('[data-notices-host] [data-notices-backdrop]', { position: { x: 10, y: 10 } })
    await page.waitForSelector('[data-notices-host]', { state: 'detached' })
    await page.click('[data-reveal-sidebar]')
    await page.click('[data-expand]')
    await page.waitForSelector('nav[data-sidebar].is-expanded')
  })

  it('the notices panel: "返回" keeps the dot, "知道了" clears it, links open outside', async () => {
    const page = app!.page
    await page.click('[data-notice-bell]')
    await page.waitForSelector('[data-notices-host] [data-notice-id="n-maint"]')
    expect(await page.textContent('[data-notices-host] [data-sheet-done]')).toBe('完成')
    expect(await page.locator('[data-notices-host] [data-notice-id]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-notice-id')))).toEqual(['n-maint', 'n-update'])
    await shots(page, 'notices-panel')

    await page.click('[data-notice-id="n-maint"]')
    await page.waitForSelector('[data-notice-detail] [data-notice-markdown] a')
    await shots(page, 'notice-detail')
    // The link reads as one in both themes: its own colour and an underline.
    for (const theme of ['light', 'dark'] as const) {
      await showTheme(page, theme)
      const look = await page.$eval('[data-notice-detail] [data-notice-markdown] a', (a) => {
        const own = getComputedStyle(a)
        return { text: a.textContent, underlined: own.textDecorationLine.includes('underline'), apart: own.color !== getComputedStyle(a.parentElement as Element).color }
      })
      expect(look, theme).toEqual({ text: '维护公告', underlined: true, apart: true })
    }
    await showTheme(page, 'light')
    await page.click('[data-notice-detail] [data-notice-markdown] a')
    await expect.poll(opened).toEqual(['https://example.com/terms', 'https://example.com/maint'])

    await page.click('[data-notice-back]')
    await page.waitForSelector('[data-notice-detail]', { state: 'detached' })
    expect(await page.getAttribute('[data-notice-id="n-maint"]', 'data-unread')).not.toBeNull()

    for (const id of ['n-maint', 'n-update']) {
      await page.click(`[data-notice-id="${id}"]`)
      await page.click('[data-notice-read]')
      await page.waitForSelector('[data-notice-detail]', { state: 'detached' })
    }
    expect(await page.locator('[data-notices-host] [data-unread]').count()).toBe(0)
    expect(await page.locator('[data-unread-dot]').count()).toBe(0)
    expect(readJson(dataDir, 'notices-state.json').readIds).toEqual(['n-maint', 'n-update'])
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-notices-host]', { state: 'detached' })
  })

  it('a higher version on restart shows "协议已更新" over the inert frame', async () => {
    await app?.stop()
    await service.route('GET', '/agreement', 200, agreementDoc(3))
    app = await start()
    const page = app.page
    await page.waitForSelector(`${gate} [data-kicker]`)
    expect(await page.textContent('[data-kicker]')).toBe('协议已更新')
    expect(await page.textContent('[data-subtitle]')).toBe('请阅读更新后的内容，同意后继续使用')
    // The application runs behind the gate: the home page is there, and inert.
    await page.waitForSelector('[data-home]')
    expect(await page.getAttribute('[data-content-row]', 'inert')).not.toBeNull()
    expect(await page.getAttribute('[data-hosts]', 'inert')).not.toBeNull()
    await shots(page, 'gate-remote-update')
    await accept(page)
    expect(readJson(dataDir, 'agreement.json')).toMatchObject({ accepted: { version: 3, source: 'remote' }, cache: agreementDoc(3) })
  })

  it('an unreachable service on a first start shows the built-in text with the offline note', async () => {
    await app?.stop()
    // Nothing accepted, an earlier text cached.
    writeFileSync(join(dataDir, 'agreement.json'), JSON.stringify({ version: 1, cache: agreementDoc(3) }))
    app = await start({ LUMAVESTA_SERVICE_URL: `https://127.0.0.1:${service.closedPort}` })
    const page = app.page
    await page.waitForSelector('[data-meta]')
    expect(await page.getAttribute(gate, 'aria-label')).toBe('Lumavesta 用户协议')
    expect(await page.textContent('[data-meta]')).toBe('未能连接服务器，显示的是软件内置版本')
    await shots(page, 'gate-offline')
    await accept(page)
    expect(readJson(dataDir, 'agreement.json')).toMatchObject({ accepted: { version: 1, source: 'bundled' }, cache: agreementDoc(3) })
  })
})
