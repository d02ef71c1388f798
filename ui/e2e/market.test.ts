// The template market end to end: a local template published to the fake product service,
// listed and withdrawn; once approved it shows on the market wall, opens in the preview and
// comes back as a local template through the real download, unzip and install.
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { bothThemeShots, injectWorkbenchBundle, showTheme, startApp, type RunningApp } from './harness'
import { startFakeService, type FakeService } from './fake-service'

const NOW = Date.now()
const APPROVED = '5d2c7a3e-8f41-4b6a-9c0d-1e2f3a4b5c6d'
const NIGHT = '7b1e9c24-3a5f-4d8e-b6c7-0a1b2c3d4e5f'
const CARD = '9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b'
const NEWER = 'a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d'

let service: FakeService
let app: RunningApp
let page: Page
let png = ''

type Pack = { id: string; name: string; cover?: string; tags?: string[]; assets: { path: string }[]; origin: { source?: string; sourceId: string }; submission?: { id: string; status: string } }

const invoke = <T>(cmd: string, args: Record<string, unknown> = {}) =>
  page.evaluate(({ cmd, args }) => window.__wb.invoke(cmd, args), { cmd, args }) as Promise<T>
const templates = async () => (await invoke<{ items: Pack[] } | null>('read_data_json', { fileName: 'templates.json' }))?.items ?? []

function localTemplate(id: string, name: string, summary: string, cover: string): Record<string, unknown> {
  return {
    version: 1,
    id,
    name,
    summary,
    kind: 'studio',
    createdAt: NOW,
    updatedAt: NOW,
    origin: { kind: 'studio', sourceId: 'studio', sourceName: '常规' },
    inputs: [{ id: `${id}-prompt`, label: '提示词', type: 'text', list: false, required: true, bind: { target: 'studio', field: 'prompt' } }],
    workflow: {
      draft: { mode: 'text', prompt: '', styleId: '', vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '', imageResolution: '', imageQuality: '', refs: [], count: 1, brandKitId: '' },
    },
    assets: [{ id: `${id}-cover`, name: 'cover.png', mimeType: 'image/png', path: cover }],
    cover,
    embeddedRows: [],
    embeddedStyles: [],
    embeddedTemplates: [],
    engine: { nodeTypes: [], minApp: '0.1.4' },
    flags: { confirmAutoPass: false, maxDelaySec: 0, networkNodes: 1 },
  }
}

beforeAll(async () => {
  service = await startFakeService()
  await service.route('GET', '/notices', 200, { items: [] })
  await service.route('POST', '/auth/email/verify', 200, { sessionToken: 'tok-market-e2e', sessionExpiresAt: NOW + 86_400_000 })
  await service.route('POST', '/auth/session/touch', 200, {})
  await service.market({ serve: true })
  await service.market({
    item: { id: NIGHT, name: '赛博夜景', summary: '一句话描述街景，出一张霓虹夜景海报。', kind: 'studio', coverUrl: 'https://img.market.test/night.png', likeCount: 12_840, tags: [{ name: '夜景' }, { name: '海报' }], engine: { minApp: '0.1.0', nodeTypes: [] } },
  })
  await service.market({ item: { id: CARD, name: '新年贺卡', summary: '写上名字，出一张贺卡。', kind: 'grid', preview: true, tags: [{ name: '节日' }] } })
  await service.market({
    item: { id: NEWER, name: '产品白底图', summary: '放一张商品照，换成干净的白底。', kind: 'canvas', coverUrl: 'https://img.market.test/product.png', likeCount: 1203, tags: [{ name: '电商' }], engine: { minApp: '9.0', nodeTypes: [] } },
  })

  app = await startApp({ bypassCSP: true, env: service.env })
  page = app.page
  await page.waitForSelector('[data-home]')
  await injectWorkbenchBundle(page)
  png = await page.evaluate(() => window.__wb.makeImage(300, 400, 'image/png'))
  await page.route('https://img.market.test/**', (route) => route.fulfill({ status: 200, contentType: 'image/png', body: Buffer.from(png, 'base64') }))
  const files = join(app.dataDir, 'template-files')
  mkdirSync(files, { recursive: true })
  for (const name of ['snow.png', 'cabin.png']) writeFileSync(join(files, name), Buffer.from(png, 'base64'))
  await invoke('write_data_json', {
    fileName: 'templates.json',
    value: {
      version: 1,
      items: [
        localTemplate('tpk-snow', '雪山海报', '写一句画面，出一张雪山海报', join(files, 'snow.png')),
        localTemplate('tpk-cabin', '林间小屋', '写一句画面，出一张小屋插画', join(files, 'cabin.png')),
      ],
    },
  })
  await invoke('account_verify_email_code', { email: 'market@example.com', code: '123456' })
})

afterAll(async () => {
  await app?.stop()
  await service?.stop()
})

async function publish(name: string, shot?: string): Promise<void> {
  await page.locator('[data-template-row]', { hasText: name }).locator('[data-template-menu]').click()
  await page.getByRole('menuitem', { name: '发布', exact: true }).click()
  const sheet = page.locator('[data-submit-overlay]')
  await expect.poll(() => sheet.locator('[data-submit-name]').textContent()).toBe(name)
  // The checks come in: the profile, the session, the service's submissions.
  await page.waitForFunction(() => !document.querySelector('[data-submit-blocker]'))
  if (shot) await bothThemeShots(page, shot, showTheme)
  await sheet.locator('[data-submit-confirm]').click()
  await page.locator('[data-tone]', { hasText: '已送审' }).first().waitFor()
  await page.waitForSelector('[data-submit-overlay]', { state: 'detached' })
}

async function openSubmissions(): Promise<void> {
  await page.locator('[data-template-row]').first().locator('[data-template-menu]').click()
  await page.getByRole('menuitem', { name: '投稿状态', exact: true }).click()
  await page.waitForSelector('[data-submissions] [data-submission], [data-submissions-empty]')
}

describe('publishing', () => {
  it('"发布" → "已送审" → "投稿状态" lists it → "撤回"', async () => {
    await page.click('[data-sidebar] [data-page="templates"]')
    await page.locator('[data-template-row]', { hasText: '雪山海报' }).waitFor()
    await publish('雪山海报', 'market-submit')
    await publish('林间小屋')

    const upload = (await service.requests()).filter((r) => r.method === 'POST' && r.path === '/templates/submissions')
    expect(upload).toHaveLength(2)
    expect(upload[0].headers.find(([k]) => k.toLowerCase() === 'authorization')?.[1]).toBe('Bearer tok-market-e2e')
    expect(upload[0].parts.map((p) => [p.name, p.filename ?? p.text])).toEqual([
      ['pack', 'pack.zip'],
      ['name', '雪山海报'],
      ['summary', '写一句画面，出一张雪山海报'],
    ])
    const stored = await templates()
    expect(stored.find((t) => t.name === '雪山海报')?.submission).toMatchObject({ id: 'sub-1', status: 'pending' })
    expect(stored.find((t) => t.name === '林间小屋')?.submission).toMatchObject({ id: 'sub-2', status: 'pending' })

    // Under review now: the menu offers "查看审核" instead of "发布".
    await page.locator('[data-template-row]', { hasText: '雪山海报' }).locator('[data-template-menu]').click()
    await page.getByRole('menuitem', { name: '查看审核', exact: true }).waitFor()
    await page.keyboard.press('Escape')

    await openSubmissions()
    const rows = page.locator('[data-submissions] [data-submission]')
    expect(await rows.evaluateAll((els) => els.map((e) => [e.getAttribute('data-submission'), e.getAttribute('data-status')]))).toEqual([
      ['sub-1', 'pending'],
      ['sub-2', 'pending'],
    ])
    await expect.poll(() => rows.nth(1).textContent()).toContain('审核中')
    await bothThemeShots(page, 'market-submissions', showTheme)
    await rows.nth(1).locator('[data-withdraw]').click()
    await page.locator('[data-tone]', { hasText: '已撤回' }).first().waitFor()
    await page.locator('[data-submission="sub-2"][data-status="withdrawn"]').waitFor()
    expect(await page.locator('[data-submission="sub-2"]').textContent()).toContain('已撤回')
    expect(await page.locator('[data-submission="sub-2"] [data-withdraw]').count()).toBe(0)
    expect(await page.locator('[data-submission="sub-1"] [data-withdraw]').count()).toBe(1)
    const withdrawals = (await service.requests()).filter((r) => r.path.endsWith('/withdraw'))
    expect(withdrawals.map((r) => `${r.method} ${r.path}`)).toEqual(['POST /templates/submissions/sub-2/withdraw'])
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-submissions]', { state: 'detached' })
  })

  it('a withdrawn template offers "发布" again, in its menu and its run view, and goes to review anew', async () => {
    // The withdrawal is the template's own record now.
    expect((await templates()).find((t) => t.name === '林间小屋')?.submission).toMatchObject({ id: 'sub-2', status: 'withdrawn' })
    const row = page.locator('[data-template-row]', { hasText: '林间小屋' })
    await row.locator('[data-template-menu]').click()
    await page.getByRole('menuitem', { name: '发布', exact: true }).waitFor()
    expect(await page.getByRole('menuitem', { name: '查看审核', exact: true }).count()).toBe(0)
    await page.keyboard.press('Escape')
    await row.click()
    await page.locator('[data-template-detail] button', { hasText: '发布' }).waitFor()
    await publish('林间小屋')
    expect((await templates()).find((t) => t.name === '林间小屋')?.submission).toMatchObject({ id: 'sub-3', status: 'pending' })
    await page.locator('[data-template-detail] button', { hasText: '查看审核' }).waitFor()
    await page.locator('[data-template-detail] [data-detail-close]').click()
  })
})

describe('the market', () => {
  it('shows the wall, previews an item and adds it to the local templates, which opens in the run view', async () => {
    // The first submission passes review and goes on the market with its zip as the pack.
    await service.market({
      approve: 'sub-1',
      item: { id: APPROVED, kind: 'studio', coverUrl: 'https://img.market.test/snow.png', likeCount: 36, tags: [{ name: '海报' }, { name: '雪景' }], engine: { minApp: '0.1.4', nodeTypes: [] } },
    })
    await page.click('[data-templates-tabs] [data-value="market"]')
    const wall = page.locator('[data-market-wall]')
    await wall.waitFor()
    expect(await wall.locator('[data-market-card]').evaluateAll((els) => els.map((e) => e.getAttribute('data-market-card')))).toEqual([NIGHT, CARD, NEWER, APPROVED])
    expect(await page.locator(`[data-market-card="${NIGHT}"] [data-like-count]`).textContent()).toBe('1w')
    expect(await page.locator(`[data-market-card="${NEWER}"] [data-like-count]`).textContent()).toBe('999+')
    expect(await page.locator(`[data-market-card="${CARD}"]`).textContent()).toContain('尚未上架')
    await bothThemeShots(page, 'market-wall')
    // At every width the wall's columns are at least 220 px and fill its row, 16 px apart,
    // the first card at the wall's left edge.
    for (const [width, height] of [
      [1024, 640],
      [1920, 1080],
    ]) {
      await page.setViewportSize({ width, height })
      await expect
        .poll(async () =>
          wall.evaluate((el) => {
            const tracks = getComputedStyle(el).gridTemplateColumns.split(' ').map(parseFloat)
            const box = el.getBoundingClientRect()
            const first = el.querySelector('[data-market-card]')?.getBoundingClientRect()
            const filled = tracks.reduce((a, b) => a + b, 0) + 16 * (tracks.length - 1)
            return tracks.every((t) => t >= 220) && Math.abs(filled - box.width) < 1 && Math.abs((first?.left ?? -1) - box.left) < 1
          }),
        )
        .toBe(true)
    }
    await bothThemeShots(page, 'market-wall-1920', showTheme)
    // In the small window the first row runs past the fold: the list says so until its end shows.
    await page.setViewportSize({ width: 1024, height: 640 })
    // The cue stands in its own row below the list, over no card.
    const cue = page.locator('[data-templates-page] [data-more-below]')
    await cue.waitFor({ state: 'attached' })
    const place = () =>
      page.evaluate(() => {
        const shown = document.querySelector('[data-templates-page] [data-more-below] .lv-more-cue')!
        const chevron = shown.getBoundingClientRect()
        const list = document.querySelector('[data-market-list]')!.getBoundingClientRect()
        const over = [...document.querySelectorAll('[data-market-card]')].filter((c) => {
          const r = c.getBoundingClientRect()
          return r.left < chevron.right && r.right > chevron.left && Math.max(r.top, list.top) < chevron.bottom && Math.min(r.bottom, list.bottom) > chevron.top
        })
        return { belowList: chevron.top >= list.bottom, overCards: over.length, opacity: getComputedStyle(shown).opacity }
      })
    await expect.poll(place).toEqual({ belowList: true, overCards: 0, opacity: '1' })
    await bothThemeShots(page, 'market-wall-fold', showTheme)
    await page.locator('[data-market-list]').evaluate((el) => el.scrollTo({ top: el.scrollHeight }))
    await cue.waitFor({ state: 'detached' })
    await page.locator('[data-market-list]').evaluate((el) => el.scrollTo({ top: 0 }))
    await page.setViewportSize({ width: 1280, height: 820 })

    // One that needs a newer build cannot be added.
    await page.click(`[data-market-card="${NEWER}"]`)
    await page.waitForSelector('[data-market-preview][data-ready]')
    await page.locator('[data-preview-needs-app]', { hasText: '这个模板需要新版软件' }).waitFor()
    expect(await page.isDisabled('[data-preview-add]')).toBe(true)
    await page.click('[data-preview-close]')
    await page.waitForSelector('[data-market-preview]', { state: 'detached' })

    await page.click(`[data-market-card="${APPROVED}"]`)
    await page.waitForSelector('[data-market-preview][data-ready]')
    expect(await page.textContent('[data-preview-name]')).toBe('雪山海报')
    // The card keeps its place with its cover hidden while the preview stands over it.
    expect(await page.$eval(`[data-market-card="${APPROVED}"] [data-market-cover]`, (el) => getComputedStyle(el).visibility)).toBe('hidden')
    // The full item is read behind the provisional one.
    const gets = async () => (await service.requests()).filter((r) => r.method === 'GET' && r.path === `/templates/market/${APPROVED}`)
    await expect.poll(async () => (await gets()).length).toBe(1)
    await bothThemeShots(page, 'market-preview', showTheme)

    await page.click('[data-preview-add]')
    await page.locator('[data-tone]', { hasText: '已添加到本机' }).first().waitFor()
    await page.waitForSelector('[data-market-preview]', { state: 'detached' })
    await page.locator('[data-template-detail] [data-detail-name]', { hasText: '雪山海报（市场）' }).waitFor()
    expect(await page.getAttribute('[data-templates-page]', 'data-tab')).toBe('local')

    const [installed] = await templates()
    expect(installed).toMatchObject({ name: '雪山海报（市场）', origin: { source: 'market', sourceId: APPROVED }, tags: ['海报', '雪景'] })
    expect(installed).not.toHaveProperty('submission')
    const copies = join(app.dataDir, 'template-files')
    expect(installed.assets.map((a) => a.path.startsWith(`${copies}/`))).toEqual([true])
    expect(installed.cover).toBe(installed.assets[0].path)
    expect(await invoke<string>('read_app_data_file', { path: installed.cover })).toBe(png)
    expect(readdirSync(join(app.dataDir, 'template-inbox', APPROVED))).toEqual([])
    const done = (await service.requests()).filter((r) => r.path === `/templates/market/${APPROVED}/install`)
    expect(done.map((r) => r.method)).toEqual(['POST'])
    const pack = (await service.requests()).filter((r) => r.path === `/packs/${APPROVED}.zip`)
    expect(pack.map((r) => r.headers.some(([k]) => k.toLowerCase() === 'authorization'))).toEqual([false])

    // Installed from the market: never offered for publishing.
    await page.locator('[data-template-row]', { hasText: '雪山海报（市场）' }).locator('[data-template-menu]').click()
    await page.getByRole('menuitem', { name: '投稿状态', exact: true }).waitFor()
    expect(await page.getByRole('menuitem', { name: '发布', exact: true }).count()).toBe(0)
    await page.keyboard.press('Escape')
    expect(existsSync(join(app.dataDir, 'template-inbox'))).toBe(true)
  })
})
