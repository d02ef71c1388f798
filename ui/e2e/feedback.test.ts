// The account page and the feedback sheet against a real `lumavesta serve`: in local mode,
// and in remote mode against the fake product service running beside it.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { settledShot, showTheme, startApp, type RunningApp } from './harness'
import { startFakeService, type FakeService } from './fake-service'

const SECTIONS = ['profile', 'relay', 'official', 'models', 'text-assist', 'data', 'download', 'shelf', 'webhooks', 'watermark', 'agreement', 'about']
const TITLES = ['账号', '中转站', 'DeepSeek 官方', '我的模型', '文字辅助', '数据', '下载', '文件中转站', '群机器人', '水印设置', '关于']

// A 1 × 1 PNG and the smallest JPEG header the core and the page accept as one.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64')
const JPEG = Buffer.from(
  '/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8QEBEQCgwSExIQEw8QEBD/yQALCAABAAEBAREA/8wABgAQEAX/2gAIAQEAAD8A0s8g/9k=',
  'base64',
)

async function openAccount(page: Page): Promise<void> {
  await page.click('nav[data-sidebar] button[data-page="account"]')
  await page.waitForSelector('[data-section="about"] [data-app-version]')
}

const sectionIds = (page: Page) => page.locator('[data-account] [data-section]').evaluateAll((s) => s.map((e) => (e as HTMLElement).dataset.section))
const sectionTitles = (page: Page) => page.locator('[data-account] section h3').allTextContents()

async function bothThemes(page: Page, name: string, before?: () => Promise<void>): Promise<void> {
  // By the root's classes: the theme button sits under an open sheet's backdrop.
  for (const theme of ['light', 'dark'] as const) {
    await showTheme(page, theme)
    await before?.()
    await settledShot(page, `${name}-${theme}`)
  }
  await showTheme(page, 'light')
}

async function signIn(page: Page, email: string, code: string): Promise<void> {
  await page.fill('[data-email-input]', email)
  await page.keyboard.press('Escape')
  await page.click('[data-send-code]')
  await page.locator('[data-banner="ok"]', { hasText: '验证码已发送' }).waitFor()
  expect(await page.textContent('[data-send-code]')).toMatch(/^\s*\d+s\s*$/)
  await page.fill('[data-code-input]', code)
  await page.click('[data-verify]')
  await page.locator('[data-banner="ok"]', { hasText: '邮箱已绑定' }).waitFor()
  expect(await page.textContent('[data-email-bound]')).toBe(email)
}

/** Ends the signed-in session by moving its stored end into the past. */
function endStoredSession(dataDir: string): void {
  const file = join(dataDir, 'account.json')
  const account = JSON.parse(readFileSync(file, 'utf8')) as Record<string, unknown>
  expect(account.sessionExpiresAt).toBeGreaterThan(Date.now())
  writeFileSync(`${file}.tmp`, JSON.stringify({ ...account, sessionExpiresAt: Date.now() - 60_000 }))
  renameSync(`${file}.tmp`, file)
}

/** Opens the feedback sheet with `opener`, checks its gate's title and follows the gate's button out of the sheet. */
async function followGate(page: Page, opener: string, title: string): Promise<void> {
  await page.click(opener)
  await page.waitForSelector('[data-feedback-gate-button]')
  expect(await page.textContent('[data-feedback-gate] h2')).toBe(title)
  await page.click('[data-feedback-gate-button]')
  await page.waitForSelector('[data-feedback-host]', { state: 'detached' })
}

describe('local mode', () => {
  let app: RunningApp
  let home: string

  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'lv-e2e-home-'))
    mkdirSync(join(home, '.config'))
    writeFileSync(join(home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/下载文件"\n')
    app = await startApp({ env: { LUMAVESTA_SERVICE_URL: '', HOME: home, XDG_CONFIG_HOME: join(home, '.config') } })
    await app.page.waitForSelector('[data-home]')
  })

  afterAll(async () => {
    await app?.stop()
    rmSync(home, { recursive: true, force: true })
  })

  it('shows the sections in order, the local footer and no update check', async () => {
    const page = app.page
    await openAccount(page)
    expect(await sectionIds(page)).toEqual(SECTIONS)
    expect(await sectionTitles(page)).toEqual(TITLES)
    expect(await page.textContent('[data-account] header p')).toMatch(/Key 只写进系统凭据库。$/)
    expect(await page.textContent('[data-profile-footer]')).toContain('验证邮箱后才能生成。 本地模式：验证码固定为 482913，服务端上线后改为真实邮件。')
    expect(await page.textContent('[data-no-update]')).toBe('本地模式不检查更新')
    expect(await page.textContent('[data-app-version]')).toMatch(/^版本 \d+\.\d+\.\d+/)
    expect(await page.textContent('[data-data-dir]')).toContain(app.dataDir)
    await page.evaluate(() => document.querySelector('[data-account]')!.scrollTo(0, 0))
    await bothThemes(page, 'account-local-top')
    await bothThemes(page, 'account-local-bottom', () => page.evaluate(() => document.querySelector('[data-account]')!.scrollTo(0, 1e6)))
  })

  it('signs in with the fixed local code', async () => {
    const page = app.page
    await page.evaluate(() => document.querySelector('[data-account]')!.scrollTo(0, 0))
    await page.fill('[data-email-input]', 'wang')
    expect(await page.locator('[data-email-suggestions] li').count()).toBe(10)
    await signIn(app.page, 'wang@qq.com', '482913')
    expect(await page.textContent('[data-profile-footer]')).not.toContain('验证邮箱后才能生成。')
    expect(JSON.parse(readFileSync(join(app.dataDir, 'account.json'), 'utf8'))).toMatchObject({ email: 'wang@qq.com' })
  })

  it('a chosen picture becomes the avatar JPEG; a file that is no picture is refused', async () => {
    const page = app.page
    await page.setInputFiles('[data-avatar-picker]', { name: 'not-a-picture.png', mimeType: 'image/png', buffer: Buffer.from('plain text') })
    await page.locator('[data-tone]', { hasText: '无法读取图片' }).first().waitFor()
    expect(existsSync(join(app.dataDir, 'avatar.jpg'))).toBe(false)

    await page.setInputFiles('[data-avatar-picker]', { name: 'me.png', mimeType: 'image/png', buffer: PNG })
    await page.locator('[data-tone]', { hasText: '已更新头像' }).first().waitFor()
    const jpeg = readFileSync(join(app.dataDir, 'avatar.jpg'))
    expect([...jpeg.subarray(0, 3)]).toEqual([0xff, 0xd8, 0xff])
    await page.waitForFunction(() => {
      const img = document.querySelector('[data-avatar-image]') as HTMLImageElement | null
      return img !== null && /[?&]t=1$/.test(img.src) && img.naturalWidth === 256 && img.naturalHeight === 256
    })
    await page.click('[data-avatar-remove]')
    await page.locator('[data-tone]', { hasText: '已移除头像' }).first().waitFor()
    expect(existsSync(join(app.dataDir, 'avatar.jpg'))).toBe(false)
    expect(await page.textContent('[data-avatar-letter]')).toBe('L')
  })

  it('"固定目录" shows the system download directory and stores the mode', async () => {
    const page = app.page
    await page.click('[data-download-mode] [data-value="folder"]')
    await page.waitForSelector('[data-download-location]')
    expect((await page.textContent('[data-download-location]'))?.trim()).toBe(join(home, '下载文件'))
    await expect.poll(() => JSON.parse(readFileSync(join(app.dataDir, 'appearance.json'), 'utf8')).downloadMode, { timeout: 10_000 }).toBe('folder')
  })

  it('the feedback link shows "本地模式不能发反馈" and no "写一条"; nothing is written', async () => {
    const page = app.page
    await page.click('[data-feedback-link]')
    await page.waitForSelector('[data-feedback-host] [data-feedback-gate]')
    expect(await page.textContent('[data-feedback-gate] h2')).toBe('本地模式不能发反馈')
    expect(await page.locator('[data-feedback-compose]').count()).toBe(0)
    expect(await page.locator('[data-feedback-gate-button]').count()).toBe(0)
    await bothThemes(page, 'feedback-local')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-feedback-host]', { state: 'detached' })
    expect(existsSync(join(app.dataDir, 'feedback-state.json'))).toBe(false)
  })
})

describe('remote mode against the fake product service', () => {
  let service: FakeService
  let app: RunningApp
  const NOW = Date.now()
  const INBOX = {
    unreadCount: 1,
    items: [
      { id: 'fb-old', kind: 'bug', status: 'replied', title: '导出的图片发灰', updatedAt: NOW - 60_000, unread: true },
      { id: 'fb-closed', kind: 'feature', status: 'closed', title: '想要批量重命名', updatedAt: NOW - 86_400_000, unread: false },
    ],
  }
  const thread = (id: string, extra: Record<string, unknown>) => ({
    ...INBOX.items.find((i) => i.id === id),
    createdAt: NOW - 3_600_000,
    ...extra,
  })

  beforeAll(async () => {
    service = await startFakeService()
    await service.route('GET', '/notices', 200, { items: [] })
    await service.route('POST', '/auth/email/code', 200, {})
    await service.route('POST', '/auth/email/verify', 200, { sessionToken: 'tok-e2e-1', sessionExpiresAt: NOW + 86_400_000 })
    await service.route('POST', '/auth/session/touch', 200, {})
    await service.route('GET', '/feedback', 200, INBOX)
    await service.route('GET', '/feedback/fb-old', 200, thread('fb-old', {
      messages: [
        { id: 'm2', author: 'admin', body: '已经在 0.1.6 修好了，换个图试试？', createdAt: NOW - 60_000, images: [
          { id: 'i-https', url: 'https://img.feedback.test/fixed.png', contentType: 'image/png' },
          { id: 'i-http', url: 'http://img.feedback.test/plain.png', contentType: 'image/png' },
        ] },
        { id: 'm1', author: 'user', body: '导出后颜色发灰\n尤其是暗部', createdAt: NOW - 3_600_000 },
      ],
    }))
    await service.route('GET', '/feedback/fb-closed', 200, thread('fb-closed', {
      closedAt: NOW - 86_400_000,
      messages: [{ id: 'c1', author: 'user', body: '希望能批量重命名', createdAt: NOW - 90_000_000 }],
    }))
    app = await startApp({ env: service.env })
    await app.page.route('https://img.feedback.test/**', (route) => route.fulfill({ status: 200, contentType: 'image/png', body: PNG }))
    await app.page.waitForSelector('[data-home]')
  })

  afterAll(async () => {
    await app?.stop()
    await service?.stop()
  })

  it('before sign-in the sheet sends the user to the account page', async () => {
    const page = app.page
    expect(await page.locator('[data-feedback-dot]').count()).toBe(0)
    await followGate(page, '[data-feedback-entry]', '请先到「账号」验证邮箱')
    await page.waitForSelector('[data-section="about"] [data-check-update]')
    expect(await page.getAttribute('main', 'data-page')).toBe('account')
  })

  it('signs in by code; the inbox then lights the dot', async () => {
    const page = app.page
    expect(await page.textContent('[data-profile-footer]')).toContain('验证码 10 分钟内有效。')
    await signIn(page, 'li@163.com', '246810')
    const sent = (await service.requests()).filter((r) => r.path.startsWith('/auth/email'))
    expect(sent.map((r) => `${r.method} ${r.path}`)).toEqual(['POST /auth/email/code', 'POST /auth/email/verify'])
    await page.waitForSelector('[data-feedback-entry] [data-feedback-dot]')
    expect(await page.getAttribute('[data-feedback-entry]', 'aria-label')).toBe('反馈，有未读')
    await expect.poll(() => JSON.parse(readFileSync(join(app.dataDir, 'feedback-state.json'), 'utf8')).unreadCount, { timeout: 10_000 }).toBe(1)

    await page.click('[data-check-update]')
    await page.locator('[data-tone]', { hasText: '当前系统暂不支持自动更新' }).first().waitFor()
    await page.evaluate(() => document.querySelector('[data-account]')!.scrollTo(0, 0))
    await bothThemes(page, 'account-remote-top')
  })

  it('opening a thread shows its messages with only the https image, and puts the dot out', async () => {
    const page = app.page
    await page.click('[data-feedback-entry]')
    await page.waitForSelector('[data-thread-id="fb-old"][data-unread]')
    expect(await page.locator('[data-thread-id]').evaluateAll((rows) => rows.map((r) => r.querySelector('.row-meta')?.textContent?.replace(/\d+月\d+日 \d\d:\d\d/, 'T')))).toEqual([
      '问题 · 已回复 · T',
      '需求 · 已关闭 · T',
    ])
    await bothThemes(page, 'feedback-list')
    await page.click('[data-thread-id="fb-old"]')
    await page.waitForSelector('[data-feedback-thread]')
    expect(await page.locator('[data-message-id]').evaluateAll((ms) => ms.map((m) => (m as HTMLElement).dataset.author))).toEqual(['user', 'admin'])
    expect(await page.locator('[data-message-image] img').evaluateAll((imgs) => imgs.map((i) => (i as HTMLImageElement).src))).toEqual([
      'https://img.feedback.test/fixed.png',
    ])
    await page.waitForFunction(() => (document.querySelector('[data-message-image] img') as HTMLImageElement)?.naturalWidth === 1)
    await page.waitForSelector('[data-feedback-entry] [data-feedback-dot]', { state: 'detached' })
    expect(JSON.parse(readFileSync(join(app.dataDir, 'feedback-state.json'), 'utf8')).unreadCount).toBe(0)
    await bothThemes(page, 'feedback-thread')

    await page.click('[data-feedback-back]')
    await page.click('[data-thread-id="fb-closed"]')
    await page.waitForSelector('[data-feedback-closed]')
    expect(await page.locator('[data-feedback-answer]').count()).toBe(0)
    expect(await page.locator('[data-feedback-error]').count()).toBe(0)
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-feedback-host][data-view="list"]')
    // The sheet's own "完成" closes it from a thread too.
    await page.click('[data-thread-id="fb-closed"]')
    await page.waitForSelector('[data-feedback-host][data-view="thread"]')
    await page.click('[data-feedback-host] [data-sheet-done]')
    await page.waitForSelector('[data-feedback-host]', { state: 'detached' })
    await page.click('[data-feedback-entry]')
    await page.waitForSelector('[data-feedback-host][data-view="list"]')
  })

  it('a new thread with two images, then a reply', async () => {
    const page = app.page
    await service.route('POST', '/feedback', 200, { id: 'fb-new' })
    await service.route('GET', '/feedback/fb-new', 200, {
      id: 'fb-new', kind: 'bug', status: 'open', title: '生成按钮没反应', updatedAt: NOW, unread: false, createdAt: NOW,
      messages: [{ id: 'n1', author: 'user', body: '点了没反应', createdAt: NOW, images: [{ id: 'x', url: 'https://img.feedback.test/n1.png' }] }],
    })
    await service.route('POST', '/feedback/fb-new/messages', 200, { ok: true })
    const from = (await service.requests()).length

    await page.click('[data-feedback-compose]')
    await page.waitForSelector('[data-feedback-compose-form]')
    await page.click('[data-feedback-kind] [data-value="bug"]')
    await page.fill('[data-feedback-title-input]', '生成按钮没反应')
    await page.fill('[data-feedback-body-input]', '点了没反应')
    await page.setInputFiles('[data-feedback-picker]', [
      { name: 'one.png', mimeType: 'image/png', buffer: PNG },
      { name: 'two.jpg', mimeType: 'image/jpeg', buffer: JPEG },
    ])
    await page.waitForFunction(() => document.querySelectorAll('[data-pending-image]').length === 2)
    await bothThemes(page, 'feedback-compose')
    await page.click('[data-feedback-send]')
    await page.waitForSelector('[data-feedback-host][data-view="thread"]')
    expect(await page.textContent('[data-feedback-title]')).toBe('生成按钮没反应')

    const create = (await service.requests()).slice(from).find((r) => r.method === 'POST' && r.path === '/feedback')!
    expect(create.parts.map((p) => [p.name, p.filename ?? p.text])).toEqual([
      ['kind', 'bug'],
      ['title', '生成按钮没反应'],
      ['body', '点了没反应'],
      ['appVersion', expect.any(String)],
      ['os', 'linux'],
      ['images', 'one.png'],
      ['images', 'two.jpg'],
    ])
    expect(create.parts.slice(5).map((p) => [p.contentType, p.size])).toEqual([
      ['image/png', PNG.length],
      ['image/jpeg', JPEG.length],
    ])

    await page.fill('[data-feedback-answer]', '补充：重启后也一样')
    await page.click('[data-feedback-reply]')
    // The answer box empties once the reply is sent.
    await page.waitForFunction(() => (document.querySelector('[data-feedback-answer]') as HTMLTextAreaElement)?.value === '')
    const reply = (await service.requests()).find((r) => r.path === '/feedback/fb-new/messages')!
    expect(reply.parts.map((p) => [p.name, p.text])).toEqual([['body', '补充：重启后也一样']])
    await page.keyboard.press('Escape')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-feedback-host]', { state: 'detached' })
  })

  it('a session that ends while 账号 is shown: 反馈 sends the user back to a page that offers 重新验证', async () => {
    const page = app.page
    await page.click('nav[data-sidebar] button[data-page="account"]')
    await page.click('[data-unbind]')
    await service.route('POST', '/auth/email/verify', 200, { sessionToken: 'tok-e2e-2', sessionExpiresAt: NOW + 86_400_000 })
    await signIn(page, 'li@163.com', '246810')
    expect(await page.locator('[data-reverify]').count()).toBe(0)
    // The session ends with the page still shown. Its stored end moves into the past, as
    // the clock would pass it: a short session instead raced a sign-in on a busy machine.
    endStoredSession(app.dataDir)
    await followGate(page, '[data-feedback-link]', '请重新验证邮箱')
    await page.waitForSelector('[data-reverify]')
    expect(await page.textContent('[data-expired]')).toBe('登录已过期，重新验证后才能发反馈和发布模板')
    await page.evaluate(() => document.querySelector('[data-account]')!.scrollTo(0, 0))
    await bothThemes(page, 'account-session-ended')
  })
})
