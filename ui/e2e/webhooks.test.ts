// Group robots end to end: the robot manager from the account page against a real
// `lumavesta serve`, whose robot requests reach an HTTPS stand-in for the platforms
// (its CA made by openssl now), and the image fitting on chromium's own decoder and
// canvas with pictures saved into the data directory.
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import type { ServerResponse } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import {
  bothThemeShots,
  injectTestBundle,
  setTheme,
  settledShot,
  showTheme,
  startApp,
  startHttpsStandIn,
  toastsGone,
  type HttpsStandIn,
  type RecordedRequest,
  type RunningApp,
} from './harness'

const HOSTS = ['qyapi.weixin.qq.com', 'open.feishu.cn']
const WECOM_URL = 'https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=e2e-wecom-key'
const FEISHU_HOOK = '6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f'
const FEISHU_URL = `https://open.feishu.cn/open-apis/bot/v2/hook/${FEISHU_HOOK}`
const TEST_TIME = /^Lumavesta 测试消息 · \d\d-\d\d \d\d:\d\d$/

let app: RunningApp
let platforms: HttpsStandIn
let page: Page

function json(res: ServerResponse, body: unknown): void {
  res.writeHead(200, { 'content-type': 'application/json' })
  res.end(JSON.stringify(body))
}

beforeAll(async () => {
  platforms = await startHttpsStandIn(HOSTS, (req, res) => {
    if (req.method !== 'POST') return json(res, { code: 404 })
    if (req.url.startsWith('/cgi-bin/webhook/send?')) return json(res, { errcode: 0, errmsg: 'ok' })
    if (req.url.startsWith('/cgi-bin/webhook/upload_media?')) return json(res, { errcode: 0, errmsg: 'ok', media_id: 'media-e2e-1' })
    if (req.url === '/open-apis/auth/v3/tenant_access_token/internal') {
      return json(res, { code: 0, msg: 'ok', tenant_access_token: 't-e2e-token', expire: 7200 })
    }
    if (req.url === '/open-apis/im/v1/images') {
      return json(res, { code: 0, msg: 'success', data: { image_key: 'img_e2e_1' } })
    }
    if (req.url === `/open-apis/bot/v2/hook/${FEISHU_HOOK}`) return json(res, { code: 0, msg: 'success', data: {} })
    json(res, { code: 99991, msg: `no route ${req.url}` })
  })
  app = await startApp({ bypassCSP: true, env: platforms.env })
  page = app.page
  await page.waitForSelector('[data-home]')
})

afterAll(async () => {
  await app?.stop()
  await platforms?.close()
})

const since = (from: number): RecordedRequest[] => platforms.requests.slice(from)
const tmpFiles = () => (existsSync(join(app.dataDir, 'webhook-tmp')) ? readdirSync(join(app.dataDir, 'webhook-tmp')) : [])
const section = '[data-section="webhooks"]'
const sheet = '[role="dialog"]'

async function sheetClosed(): Promise<void> {
  await page.waitForFunction(() => document.querySelector('[role="dialog"]') === null)
}

async function waitForToast(text: string): Promise<void> {
  await page.locator('[data-tone]', { hasText: text }).first().waitFor()
}

async function shot(name: string): Promise<void> {
  await settledShot(page, name)
}

/** The PNG's width and height from its IHDR, found inside a multipart body. */
function pngSize(body: Buffer): [number, number] | null {
  const at = body.indexOf(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))
  if (at < 0) return null
  return [body.readUInt32BE(at + 16), body.readUInt32BE(at + 20)]
}

async function frontPane(): Promise<string | null> {
  return page.getAttribute('[data-webhook-stage] .is-front', 'data-pane')
}

describe('the robot manager from the account page', () => {
  it('starts with no robots and opens on its empty list', async () => {
    await page.click('nav[data-sidebar] button[data-page="account"]')
    await page.locator(`${section} [data-webhook-summary]`, { hasText: '还没有机器人' }).waitFor()
    expect(await page.locator(`${section} [data-webhook-platforms]`).count()).toBe(0)
    await page.click(`${section} [data-webhook-configure]`)
    await page.locator(`${sheet} [data-webhook-empty]`).waitFor()
    expect(await page.locator(`${sheet} .lv-sheet-title`).textContent()).toBe('群机器人')
    expect(await page.locator('[data-webhook-add-platform]').allTextContents()).toEqual(['企企业微信', '飞飞书', '钉钉钉'])
    await shot('webhook-empty-light')
  })

  it('adds a WeCom robot and tests it from its card: the group gets the test message, the card the success', async () => {
    await page.click('[data-webhook-add-platform="wecom"]')
    await page.waitForFunction(() => document.querySelector('[data-webhook-stage] .is-front')?.getAttribute('data-pane') === 'edit')
    expect(await page.locator(`${sheet} .lv-sheet-title`).textContent()).toBe('添加机器人')
    // The list stepped 28 px aside, faded out and cannot be clicked; the done control is hidden.
    await page.waitForFunction(() => {
      const s = getComputedStyle(document.querySelector('[data-pane="list"]')!)
      return s.translate === '-28px' && s.opacity === '0' && s.pointerEvents === 'none'
    })
    expect(await page.locator(`${sheet} .lv-sheet-done`).count()).toBe(0)
    await page.fill('[data-pane="edit"] [data-field="name"]', '设计群')
    await page.fill('[data-pane="edit"] [data-field="url"]', WECOM_URL)
    await page.click('[data-webhook-save]')
    const card = page.locator('[data-webhook-card]', { hasText: '设计群' })
    await card.waitFor()
    expect(await frontPane()).toBe('list')
    expect(await card.locator('[data-last-test]').textContent()).toContain('还没测试过')
    expect(await page.locator('[data-webhook-count]').textContent()).toContain('1 / 20')

    const from = platforms.requests.length
    await card.locator('[data-card-test]').click()
    await card.locator('[data-last-test]', { hasText: '测试成功 · ' }).waitFor()
    expect((await card.locator('[data-last-test]').textContent())?.trim()).toMatch(/^测试成功 · \d\d-\d\d \d\d:\d\d$/)
    const sent = since(from)
    expect(sent.map((r) => r.url)).toEqual(['/cgi-bin/webhook/send?key=e2e-wecom-key'])
    expect(sent[0].headers.host).toBe('qyapi.weixin.qq.com')
    const body = JSON.parse(sent[0].body) as { msgtype: string; text: { content: string } }
    expect(body.msgtype).toBe('text')
    expect(body.text.content).toMatch(TEST_TIME)
  })

  it('adds a Feishu robot that sends images: the pane\'s image test walks the three steps with a 640 × 360 PNG', async () => {
    await page.click('[data-webhook-add]')
    await page.click('[data-pane="edit"] [data-platform="feishu"]')
    await page.fill('[data-pane="edit"] [data-field="name"]', '飞书群')
    await page.fill('[data-pane="edit"] [data-field="url"]', FEISHU_URL)
    expect(await page.isDisabled('[data-pane-test="image"]')).toBe(true)
    await page.click('[data-pane="edit"] [data-field="imageOn"]')
    await page.fill('[data-pane="edit"] [data-field="appId"]', 'cli_e2e')
    await page.fill('[data-pane="edit"] [data-field="appSecret"]', 'e2e-app-secret')
    const from = platforms.requests.length
    await page.click('[data-pane-test="image"]')
    await page.locator('[data-test-result] li', { hasText: '发到群里' }).waitFor()
    expect((await page.locator('[data-test-result] li').allTextContents()).map((t) => t.trim())).toEqual([
      '✓ 获取凭证',
      '✓ 上传图片',
      '✓ 发到群里',
    ])
    const [token, upload, send] = since(from)
    expect(JSON.parse(token.body)).toEqual({ app_id: 'cli_e2e', app_secret: 'e2e-app-secret' })
    expect(upload.url).toBe('/open-apis/im/v1/images')
    expect(upload.headers.authorization).toBe('Bearer t-e2e-token')
    expect(pngSize(upload.bytes)).toEqual([640, 360])
    expect(JSON.parse(send.body)).toEqual({ msg_type: 'image', content: { image_key: 'img_e2e_1' } })
    // The test picture is gone, and nothing was recorded yet.
    expect(tmpFiles()).toEqual([])
    expect(readFileSync(join(app.dataDir, 'webhooks.json'), 'utf8')).not.toContain('飞书群')
  })

  it('saves the Feishu robot with the pending test, and the section counts follow', async () => {
    await page.click('[data-webhook-save]')
    const card = page.locator('[data-webhook-card]', { hasText: '飞书群' })
    await card.waitFor()
    expect((await card.locator('[data-last-test]').textContent())?.trim()).toMatch(/^测试成功 · \d\d-\d\d \d\d:\d\d$/)
    expect(await card.locator('[data-pill]').allTextContents()).toEqual(['文字', '图片'])
    const stored = JSON.parse(readFileSync(join(app.dataDir, 'webhooks.json'), 'utf8')) as {
      items: { name: string; lastTest?: { ok: boolean; message: string } }[]
    }
    expect(stored.items.map((i) => [i.name, i.lastTest?.ok, i.lastTest?.message])).toEqual([
      ['设计群', true, '已发到群里'],
      ['飞书群', true, '已发到群里'],
    ])
    // No secret reaches the file.
    expect(readFileSync(join(app.dataDir, 'webhooks.json'), 'utf8')).not.toMatch(/e2e-app-secret|e2e-wecom-key|6f1c2d3e/)
    await page.keyboard.press('Escape')
    await sheetClosed()
    await page.locator(`${section} [data-webhook-summary]`, { hasText: '已配置 2 个机器人' }).waitFor()
    expect(await page.locator(`${section} [data-webhook-platforms]`).textContent()).toBe('飞书 1 · 企微 1')
  })

  it('looks right in both themes: the section, the list and a saved robot\'s edit pane after a test', { timeout: 120_000 }, async () => {
    for (const theme of ['light', 'dark'] as const) {
      await setTheme(page, theme)
      await page.locator(section).scrollIntoViewIfNeeded()
      await shot(`webhook-section-${theme}`)
      await page.click(`${section} [data-webhook-configure]`)
      await page.locator('[data-webhook-card]').nth(1).waitFor()
      await shot(`webhook-list-${theme}`)
      // The image test's menu stands over the sheet, under its button; Escape closes it alone.
      await page.locator('[data-webhook-card]', { hasText: '飞书群' }).locator('[data-card-image-menu]').click()
      await page.locator('[data-card-menu]').waitFor()
      await shot(`webhook-image-menu-${theme}`)
      await page.keyboard.press('Escape')
      await page.locator('[data-card-menu]').waitFor({ state: 'detached' })
      expect(await page.locator(`${sheet} .lv-sheet-title`).textContent()).toBe('群机器人')
      await page.locator('[data-webhook-card]', { hasText: '飞书群' }).locator('[data-card-edit]').click()
      expect(await page.locator(`${sheet} .lv-sheet-title`).textContent()).toBe('编辑：飞书群')
      expect(await page.getAttribute('[data-pane="edit"] [data-field="appSecret"]', 'placeholder')).toBe('已保存，留空保持不变')
      await shot(`webhook-edit-top-${theme}`)
      // With a saved secret, turning image sending off asks first; cancelling keeps it on.
      await page.click('[data-pane="edit"] [data-field="imageOn"]')
      await page.locator('[data-confirm="image-off"]').waitFor()
      await shot(`webhook-image-off-${theme}`)
      await page.click('[data-confirm="image-off"] [data-confirm-cancel]')
      await page.locator('[data-confirm="image-off"]').waitFor({ state: 'detached' })
      expect(await page.getAttribute('[data-pane="edit"] [data-field="imageOn"]', 'aria-checked')).toBe('true')
      await page.click('[data-pane-test="text"]')
      await page.locator('[data-test-result] li', { hasText: '发到群里' }).waitFor()
      await shot(`webhook-edit-${theme}`)
      await page.keyboard.press('Escape')
      await page.waitForFunction(() => document.querySelector('[data-webhook-stage] .is-front')?.getAttribute('data-pane') === 'list')
      await page.keyboard.press('Escape')
      await sheetClosed()
    }
    await setTheme(page, 'light')
  })

  it('a canvas node for the WeCom robot sends the fitted picture, the original as a file, and shows the receipt', { timeout: 120_000 }, async () => {
    writeFileSync(join(app.dataDir, 'account.json'), JSON.stringify({ version: 1, nickname: '', email: 'e2e@example.com', emailVerifiedAt: 1 }))
    const robots = JSON.parse(readFileSync(join(app.dataDir, 'webhooks.json'), 'utf8')) as { items: { id: string; name: string }[] }
    const wecomId = robots.items.find((r) => r.name === '设计群')!.id
    // A WebP, which WeCom does not take as a picture: the picture goes as a JPEG, the file as it is.
    const webp = await page.evaluate(() => {
      const c = document.createElement('canvas')
      c.width = 96
      c.height = 64
      const g = c.getContext('2d')!
      g.fillStyle = '#c0392b'
      g.fillRect(0, 0, 96, 64)
      return c.toDataURL('image/webp', 0.9).split(',')[1]
    })
    const original = join(app.dataDir, 'canvas-files', 'poster.webp')
    mkdirSync(join(app.dataDir, 'canvas-files'), { recursive: true })
    writeFileSync(original, Buffer.from(webp, 'base64'))
    const node = (id: string, type: string, x: number, config: Record<string, unknown>) => ({ id, type, title: '', config, bypass: false, position: { x, y: 80 } })
    writeFileSync(
      join(app.dataDir, 'graphs.json'),
      JSON.stringify({
        version: 1,
        groups: [{ id: 'g', name: '默认', shared: false, collapsed: false }],
        graphs: [
          {
            version: 1,
            id: 'c',
            name: '发群',
            groupId: 'g',
            shared: false,
            createdAt: 1,
            updatedAt: 1,
            nodes: [
              node('img', 'input.image', 40, { files: [{ name: 'poster.webp', path: original, mimeType: 'image/webp' }] }),
              node('hook', 'output.webhook', 340, { webhookId: wecomId, mentionAll: false }),
            ],
            edges: [{ id: 'e', from: { node: 'img', port: 'images' }, to: { node: 'hook', port: 'items' } }],
            viewport: { x: 0, y: 0, zoom: 1 },
          },
        ],
        currentId: 'c',
      }),
    )
    await page.click('[data-sidebar] [data-page="generate"]')
    await page.click('[data-generate-tabs] [data-value="canvas"]')
    await page.waitForSelector('[data-canvas-workbench][data-loaded]')
    const hook = '[data-node-type="output.webhook"]'
    await page.locator(`${hook} .node-summary`, { hasText: '设计群 · 企微' }).waitFor()
    await page.click(`${hook} .node-head`)
    expect(await page.locator('[data-canvas-inspector] [data-webhook-image-warning]').count()).toBe(0)
    await page.click('[data-canvas-inspector] [data-field="attachOriginal"]')

    const from = platforms.requests.length
    await page.click('[data-canvas-run]')
    await page.waitForSelector(`${hook}[data-node-status="succeeded"]`)
    expect((await page.locator(`${hook} [data-node-receipt]`).textContent())?.trim()).toBe('已发送 · 企微 · 图片 1 张（1 张已压缩） · 原图文件 1 个')
    const sent = since(from)
    expect(sent.map((r) => r.url.replace(/\?.*/, ''))).toEqual(['/cgi-bin/webhook/send', '/cgi-bin/webhook/upload_media', '/cgi-bin/webhook/send'])
    const picture = JSON.parse(sent[0].body) as { msgtype: string; image: { base64: string } }
    expect(picture.msgtype).toBe('image')
    expect(Buffer.from(picture.image.base64, 'base64').subarray(0, 3)).toEqual(Buffer.from([0xff, 0xd8, 0xff]))
    expect(sent[1].url).toBe('/cgi-bin/webhook/upload_media?key=e2e-wecom-key&type=file')
    expect(sent[1].bytes.includes(Buffer.from(webp, 'base64'))).toBe(true)
    expect(sent[1].body).toContain('filename="poster.webp"')
    expect(JSON.parse(sent[2].body)).toEqual({ msgtype: 'file', file: { media_id: 'media-e2e-1' } })
    // The JPEG was temporary; the original stays.
    expect(tmpFiles()).toEqual([])
    expect(existsSync(original)).toBe(true)
    await page.setViewportSize({ width: 1920, height: 1080 })
    for (const theme of ['light', 'dark'] as const) {
      await setTheme(page, theme)
      await shot(`webhook-canvas-receipt-1920-${theme}`)
    }
    await setTheme(page, 'light')

    // A Feishu robot without the application, added from the inspector, cannot send the picture.
    await page.setViewportSize({ width: 1024, height: 640 })
    await page.click('[data-canvas-inspector] [data-webhook-manage]')
    await page.click('[data-webhook-add]')
    await page.click('[data-pane="edit"] [data-platform="feishu"]')
    await page.fill('[data-pane="edit"] [data-field="name"]', '飞书无图')
    await page.fill('[data-pane="edit"] [data-field="url"]', FEISHU_URL)
    await page.click('[data-webhook-save]')
    await page.locator('[data-webhook-card]', { hasText: '飞书无图' }).waitFor()
    await page.keyboard.press('Escape')
    await sheetClosed()
    await page.click('[data-canvas-inspector] [data-field="webhookId"]')
    await page.getByRole('option', { name: '飞书无图', exact: true }).click()
    await page.locator('[data-canvas-inspector] [data-webhook-image-warning]', { hasText: '这个飞书机器人还没填应用凭证，图片不会发出。' }).waitFor()
    expect(await page.locator('[data-canvas-inspector] [data-field="attachOriginal"]').count()).toBe(0)
    await page.locator(`${hook} .node-summary`, { hasText: '飞书无图 · 飞书' }).waitFor()
    for (const theme of ['light', 'dark'] as const) {
      await setTheme(page, theme)
      await shot(`webhook-canvas-warning-1024-${theme}`)
    }
    await setTheme(page, 'light')
    await page.click('[data-canvas-inspector] [data-webhook-manage]')
    await page.locator('[data-webhook-card]', { hasText: '飞书无图' }).locator('[data-card-delete]').click()
    await page.click('[data-confirm="delete"] [data-confirm-ok]')
    await page.locator('[data-webhook-card]', { hasText: '飞书无图' }).waitFor({ state: 'detached' })
    await page.keyboard.press('Escape')
    await sheetClosed()
    await page.click('nav[data-sidebar] button[data-page="account"]')
  })

  it('deletes the WeCom robot through its confirmation; the section counts follow', async () => {
    await page.click(`${section} [data-webhook-configure]`)
    const card = page.locator('[data-webhook-card]', { hasText: '设计群' })
    await card.locator('[data-card-delete]').click()
    await page.locator('[data-confirm="delete"]', { hasText: '删除「设计群」后，画布上还指向它的节点会发不出去。' }).waitFor()
    await bothThemeShots(page, 'webhook-delete', showTheme)
    await page.click('[data-confirm="delete"] [data-confirm-ok]')
    await card.waitFor({ state: 'detached' })
    expect(await page.locator('[data-webhook-card]').count()).toBe(1)
    await page.click('.lv-sheet-done')
    await page.locator(`${section} [data-webhook-summary]`, { hasText: '已配置 1 个机器人' }).waitFor()
    expect(await page.locator(`${section} [data-webhook-platforms]`).textContent()).toBe('飞书 1')
  })

  it('a save the core refuses shows its text and stays in the pane', async () => {
    await page.click(`${section} [data-webhook-configure]`)
    await page.click('[data-webhook-add]')
    await page.fill('[data-pane="edit"] [data-field="name"]', '坏地址')
    await page.fill('[data-pane="edit"] [data-field="url"]', 'https://example.com/cgi-bin/webhook/send?key=x')
    await page.click('[data-webhook-save]')
    await waitForToast('这个地址不是飞书 / 钉钉 / 企微的官方机器人')
    expect(await frontPane()).toBe('edit')
    await page.click('[data-webhook-cancel]')
    // The error toast may stand over the sheet's 完成, and a pointer on it keeps it there.
    await toastsGone(page)
    await page.click('.lv-sheet-done')
  })
})

describe('fitting images on the page\'s own canvas', () => {
  const MIB = 1024 * 1024
  const inputs = () => join(app.dataDir, 'webhook-in')
  type Fitted = Awaited<ReturnType<Window['__webhooks']['fitWebhookImages']>>[number]

  beforeAll(async () => {
    await injectTestBundle(page, 'webhooks-entry.ts', '__webhooks')
    mkdirSync(inputs(), { recursive: true })
  })

  /** Draws a picture in the page and saves it into the data directory; answers its path and size. */
  async function input(name: string, draw: { noise?: [number, number]; solid?: [number, number, string, boolean?]; mime: string }) {
    const b64 = await page.evaluate((d) => {
      const w = window.__webhooks
      return d.noise ? w.noiseImage(d.noise[0], d.noise[1], d.mime) : w.solidImage(d.solid![0], d.solid![1], d.solid![2], d.mime, d.solid![3])
    }, draw)
    const path = join(inputs(), name)
    writeFileSync(path, Buffer.from(b64, 'base64'))
    return { path, size: Buffer.from(b64, 'base64').length }
  }

  function fit(images: { path: string; mimeType?: string }[], platform: 'wecom' | 'feishu' | 'dingtalk'): Promise<Fitted[]> {
    return page.evaluate(([images, platform]) => window.__webhooks.fitWebhookImages(images, window.__webhooks.webhookImageRules[platform]), [images, platform] as const)
  }

  const b64Of = (path: string) => readFileSync(path).toString('base64')
  const sizeOf = (path: string, mime: string) => page.evaluate(([b, m]) => window.__webhooks.sizeOf(b, m), [b64Of(path), mime] as const)
  const pixel = (path: string, mime: string, x: number, y: number) =>
    page.evaluate(([b, m, x, y]) => window.__webhooks.pixelAt(b, m, x, y), [b64Of(path), mime, x, y] as const)
  const temps: string[] = []
  const tempOf = (r: Fitted) => {
    if (!r.ok) throw new Error(`not fitted: ${r.reason}`)
    expect(r).toMatchObject({ mimeType: 'image/jpeg', compressed: true, temp: true })
    expect(r.path.startsWith(join(app.dataDir, 'webhook-tmp') + '/')).toBe(true)
    expect(readFileSync(r.path).subarray(0, 3).toString('hex')).toBe('ffd8ff')
    temps.push(r.path)
    return r.path
  }

  it('keeps a 1.5 MB PNG for WeCom as it is', async () => {
    const png = await input('mid.png', { noise: [820, 640], mime: 'image/png' })
    expect(png.size).toBeGreaterThan(1.2 * MIB)
    expect(png.size).toBeLessThan(2 * MIB)
    expect(await fit([{ path: png.path }], 'wecom')).toEqual([{ ok: true, path: png.path, mimeType: 'image/png', compressed: false, temp: false }])
  })

  it('re-encodes a 3 MB PNG wider than 4096 for WeCom, and keeps it for Feishu', async () => {
    const png = await input('wide.png', { noise: [5000, 210], mime: 'image/png' })
    expect(png.size).toBeGreaterThan(2.5 * MIB)
    const [wecom] = await fit([{ path: png.path }], 'wecom')
    const jpeg = tempOf(wecom)
    expect(readFileSync(jpeg).length).toBeLessThanOrEqual(2 * MIB)
    expect(await sizeOf(jpeg, 'image/jpeg')).toEqual([4096, 172])
    expect(await fit([{ path: png.path }], 'feishu')).toEqual([{ ok: true, path: png.path, mimeType: 'image/png', compressed: false, temp: false }])
  })

  it('re-encodes a small WebP for WeCom and keeps it for Feishu', async () => {
    const webp = await input('small.webp', { solid: [120, 80, '#2a9d8f'], mime: 'image/webp' })
    const [wecom] = await fit([{ path: webp.path }], 'wecom')
    const jpeg = tempOf(wecom)
    expect(await sizeOf(jpeg, 'image/jpeg')).toEqual([120, 80])
    expect(await fit([{ path: webp.path }], 'feishu')).toEqual([{ ok: true, path: webp.path, mimeType: 'image/webp', compressed: false, temp: false }])
  })

  it('takes ".PNG" given as a JPEG for a PNG', async () => {
    const png = await input('UPPER.PNG', { solid: [40, 40, '#e76f51'], mime: 'image/png' })
    expect(await fit([{ path: png.path, mimeType: 'image/jpeg' }], 'wecom')).toEqual([
      { ok: true, path: png.path, mimeType: 'image/png', compressed: false, temp: false },
    ])
  })

  it('flattens a transparent PNG without a type onto white', async () => {
    const clear = await input('clear', { solid: [200, 100, '#ff0000', true], mime: 'image/png' })
    const jpeg = tempOf((await fit([{ path: clear.path }], 'wecom'))[0])
    const [left, right] = [await pixel(jpeg, 'image/jpeg', 40, 50), await pixel(jpeg, 'image/jpeg', 160, 50)]
    expect(left.slice(0, 3).every((c) => c >= 245)).toBe(true)
    expect(right[0]).toBeGreaterThan(230)
    expect(Math.max(right[1], right[2])).toBeLessThan(30)
  })

  it('gives two images two files, each its own picture; a missing, empty or outside file cannot be found', async () => {
    const blue = await input('blue.webp', { solid: [64, 64, '#0000ff'], mime: 'image/webp' })
    const green = await input('green.webp', { solid: [64, 64, '#00ff00'], mime: 'image/webp' })
    writeFileSync(join(inputs(), 'empty.png'), Buffer.alloc(0))
    const outside = join(tmpdir(), `lv-e2e-outside-${process.pid}.png`)
    writeFileSync(outside, readFileSync(blue.path))
    const results = await fit(
      [{ path: blue.path }, { path: join(inputs(), 'empty.png') }, { path: outside }, { path: green.path }, { path: join(inputs(), 'gone.png') }],
      'wecom',
    )
    expect(results.filter((r) => !r.ok)).toEqual([
      { ok: false, reason: '图片文件找不到了' },
      { ok: false, reason: '图片文件找不到了' },
      { ok: false, reason: '图片文件找不到了' },
    ])
    const [a, b] = [tempOf(results[0]), tempOf(results[3])]
    expect(a).not.toBe(b)
    const [pa, pb] = [await pixel(a, 'image/jpeg', 32, 32), await pixel(b, 'image/jpeg', 32, 32)]
    expect([pa[2] > 200 && pa[1] < 40, pb[1] > 200 && pb[2] < 40]).toEqual([true, true])
  })

  it('removeTempFiles empties "webhook-tmp"', async () => {
    expect(tmpFiles().length).toBe(temps.length)
    await page.evaluate((paths) => window.__webhooks.removeTempFiles(paths), temps)
    expect(tmpFiles()).toEqual([])
  })
})
