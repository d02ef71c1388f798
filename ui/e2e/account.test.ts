// The account page against a real `lumavesta serve` and a fake relay station on loopback:
// channel settings, the import from the relay, own models and the connection tests.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { setTheme, settledShot, startApp, startLoopbackServer, type LoopbackServer, type RecordedRequest, type RunningApp } from './harness'

const KEY = 'sk-account-e2e-98765'
const OFFICIAL_KEY = 'sk-official-e2e-4321'

let app: RunningApp
let relay: LoopbackServer
let page: Page

const hint = (k: string) => `${k.slice(0, 2)}${'•'.repeat(k.length - 6)}${k.slice(-4)}`

function json(res: import('node:http').ServerResponse, status: number, body: unknown): void {
  res.writeHead(status, { 'content-type': 'application/json' })
  res.end(JSON.stringify(body))
}

beforeAll(async () => {
  relay = await startLoopbackServer((req, res) => {
    if (req.method === 'GET' && req.url === '/v1/models') {
      return json(res, 200, {
        object: 'list',
        data: [
          { id: 'models/gemini-3.7-flash', object: 'model', owned_by: 'google' },
          { id: 'text-embedding-3-small', object: 'model', owned_by: 'openai' },
          { id: 'x/deepseek-r9', object: 'model', owned_by: 'x' },
        ],
      })
    }
    if (req.method === 'POST' && req.url === '/v1beta/models/gemini-3.7-flash:generateContent') {
      return json(res, 200, { candidates: [{ content: { role: 'model', parts: [{ text: 'ok' }] } }] })
    }
    if (req.method === 'POST' && req.url === '/v1/chat/completions') {
      return json(res, 200, { choices: [{ index: 0, message: { role: 'assistant', content: 'ok' } }] })
    }
    json(res, 404, { error: { message: `no route ${req.method} ${req.url}` } })
  })
  app = await startApp()
  page = app.page
  await page.waitForSelector('[data-home]')
})

afterAll(async () => {
  await app?.stop()
  await relay?.close()
})

const since = (from: number): RecordedRequest[] => relay.requests.slice(from)
const readData = (name: string) => readFileSync(join(app.dataDir, name), 'utf8')
const relaySection = '[data-section="relay"]'
const officialSection = '[data-section="official"]'

async function openAccount(): Promise<void> {
  await page.click('nav[data-sidebar] button[data-page="account"]')
  await page.waitForSelector('[data-section="text-assist"]')
}

async function waitForToast(text: string): Promise<void> {
  await page.locator('[data-tone]', { hasText: text }).first().waitFor()
}

async function sheetClosed(): Promise<void> {
  await page.waitForFunction(() => document.querySelector('[role="dialog"]') === null)
}

async function shot(name: string): Promise<void> {
  await settledShot(page, name)
}

describe('the account page with a relay station', () => {
  it('saves the typed base URL and key, then shows the key hint', async () => {
    await openAccount()
    expect(await page.locator('main h1').textContent()).toBe('账号')
    await page.fill(`${relaySection} [data-base-url]`, `${relay.url}/v1/`)
    await page.click(`${relaySection} [data-key-input]`)
    await page.keyboard.type(KEY)
    expect(await page.inputValue(`${relaySection} [data-key-input]`)).toBe(hint(KEY))
    await page.keyboard.press('Enter')
    await page.locator(`${relaySection} [data-row-status]`, { hasText: '已保存' }).waitFor()
    expect(await page.inputValue(`${relaySection} [data-base-url]`)).toBe(`${relay.url}/v1`)
    expect(await page.inputValue(`${relaySection} [data-key-input]`)).toBe(hint(KEY))

    const channel = JSON.parse(readData('channel.json')) as Record<string, unknown>
    expect(channel).toEqual({ id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl: `${relay.url}/v1` })

    // The eye shows the saved key from the credential store, and only then may it be copied.
    expect(await page.isDisabled(`${relaySection} [data-key-copy]`)).toBe(true)
    await page.click(`${relaySection} [data-key-eye]`)
    await page.waitForFunction((sel) => (document.querySelector(sel) as HTMLInputElement).value.startsWith('sk-account'), `${relaySection} [data-key-input]`)
    expect(await page.inputValue(`${relaySection} [data-key-input]`)).toBe(KEY)
    expect(await page.isDisabled(`${relaySection} [data-key-copy]`)).toBe(false)
    await page.click(`${relaySection} [data-key-eye]`)
    expect(await page.inputValue(`${relaySection} [data-key-input]`)).toBe(hint(KEY))
  })

  it('stores a key pasted with line breaks into the official section without its white space', async () => {
    await page.focus(`${officialSection} [data-key-input]`)
    await page.evaluate(
      ({ sel, text }) => {
        const data = new DataTransfer()
        data.setData('text/plain', text)
        document.querySelector(sel)!.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }))
      },
      { sel: `${officialSection} [data-key-input]`, text: `  ${OFFICIAL_KEY.slice(0, 10)}\r\n${OFFICIAL_KEY.slice(10)}\n` },
    )
    expect(await page.inputValue(`${officialSection} [data-key-input]`)).toBe(hint(OFFICIAL_KEY))
    await page.click('main h1')
    await page.locator(`${officialSection} [data-row-status]`, { hasText: '已保存' }).waitFor()
    await page.click(`${officialSection} [data-key-eye]`)
    await page.waitForFunction((sel) => (document.querySelector(sel) as HTMLInputElement).value === 'sk-official-e2e-4321', `${officialSection} [data-key-input]`)
    await page.click(`${officialSection} [data-key-eye]`)
  })

  it('imports from the relay: the catalog match is recommended, the embedding model is not offered', async () => {
    const from = relay.requests.length
    await page.click('[data-section="models"] [data-open-import]')
    await page.waitForSelector('[data-import-sheet] [data-row]')
    expect(await page.locator('[data-import-sheet] [data-row]').evaluateAll((rows) => rows.map((r) => (r as HTMLElement).dataset.row))).toEqual([
      'gemini-3.7-flash',
      'x/deepseek-r9',
    ])
    expect(await page.locator('[data-import-sheet] [data-group]').evaluateAll((gs) => gs.map((g) => (g as HTMLElement).dataset.group))).toEqual([
      'google',
      'deepseek',
    ])
    expect(since(from)).toEqual([
      expect.objectContaining({ method: 'GET', url: '/v1/models', headers: expect.objectContaining({ authorization: `Bearer ${KEY}` }) }),
    ])
    await shot('import-sheet-light')

    await page.click('[data-import-sheet] [data-recommend]')
    await waitForToast('已加入 1 个常用型号')
    await sheetClosed()
    const open = page.locator('[data-section="models"] [data-vendor-models] li')
    expect(await open.allTextContents()).toEqual(['Gemini Flash · gemini-3.7-flash对话'])
  })

  it('"测试连通" asks Gemini through the relay and reports in the banner', async () => {
    const from = relay.requests.length
    await page.click(`${relaySection} [data-probe]`)
    await page.locator('[data-banner="ok"]', { hasText: '连通正常（Gemini Flash）' }).waitFor()
    // The banner's place is the page's foot, far below the button: it shows at the bottom of the view.
    const shown = await page.locator('[data-banner]').evaluate((el) => {
      const r = el.getBoundingClientRect()
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
      return { inWindow: r.top >= 0 && r.bottom <= window.innerHeight, onTop: el.contains(hit), atFoot: el.nextElementSibling === null }
    })
    expect(shown).toEqual({ inWindow: true, onTop: true, atFoot: true })
    const sent = since(from)
    expect(sent.map((r) => `${r.method} ${r.url}`)).toEqual(['POST /v1beta/models/gemini-3.7-flash:generateContent'])
    expect(sent[0].headers.authorization).toBe(`Bearer ${KEY}`)
    expect(JSON.parse(sent[0].body)).toEqual({
      contents: [{ role: 'user', parts: [{ text: 'Reply with the single word ok' }] }],
      generationConfig: { thinkingConfig: { includeThoughts: false, thinkingLevel: 'low' } },
    })
  })

  it('an own chat model with "支持思考" passes its test with the thinking fields, and is added', async () => {
    await page.click('[data-section="models"] [data-open-own]')
    await page.waitForSelector('[data-own-sheet]')
    await page.fill('[data-own-name]', 'my-r1')
    await page.click('[data-switch="thinking"]')
    await shot('own-sheet-light')
    const from = relay.requests.length
    await page.click('[data-own-probe]')
    await waitForToast('连通正常（my-r1）')
    const sent = since(from)
    expect(sent.map((r) => `${r.method} ${r.url}`)).toEqual(['POST /v1/chat/completions'])
    expect(sent[0].headers.authorization).toBe(`Bearer ${KEY}`)
    expect(JSON.parse(sent[0].body)).toEqual({
      model: 'my-r1',
      messages: [{ role: 'user', content: 'Reply with the single word ok' }],
      max_tokens: 16,
      thinking: { type: 'enabled' },
      reasoning_effort: 'high',
    })
    await page.click('[data-own-add]')
    await sheetClosed()
    expect(await page.locator('[data-section="models"] [data-vendor-models] li').allTextContents()).toEqual(['Mmy-r1对话'])
  })

  it('a sheet’s actions: in view where the window has room, below a cue at its fold where it has not', async () => {
    // What shows at the middle of 添加: the button itself, or what covers or clips it.
    const addShown = () =>
      page.locator('[data-own-add]').evaluate((el) => {
        const r = el.getBoundingClientRect()
        const body = el.closest('.lv-sheet-body')!.getBoundingClientRect()
        const [x, y] = [r.left + r.width / 2, r.top + r.height / 2]
        return y < body.bottom && el.contains(document.elementFromPoint(x, y))
      })
    const cue = page.locator('[data-own-sheet]').locator('xpath=ancestor::*[contains(@class, "lv-sheet-body")]').locator('.lv-more')
    const size = page.viewportSize()!
    try {
      for (const [s, room] of [[{ width: 1280, height: 820 }, true], [{ width: 1024, height: 560 }, false]] as const) {
        await page.setViewportSize(s)
        await page.click('[data-section="models"] [data-open-own]')
        await page.waitForSelector('[data-own-sheet]')
        await expect.poll(() => cue.evaluate((el) => el.hasAttribute('data-more-below'))).toBe(!room)
        expect(await addShown()).toBe(room)
        if (!room) {
          await expect.poll(() => cue.evaluate((el) => getComputedStyle(el.querySelector('.lv-more-cue')!).opacity)).toBe('1')
          await page.mouse.move(s.width / 2, s.height / 2)
          await page.mouse.wheel(0, 2000)
          await expect.poll(() => cue.evaluate((el) => el.hasAttribute('data-more-below'))).toBe(false)
          expect(await addShown()).toBe(true)
        }
        await page.keyboard.press('Escape')
        await sheetClosed()
      }
    } finally {
      await page.setViewportSize(size)
    }
  })

  it('after a reload the list is back; the files hold version 2 and no key', async () => {
    await page.reload()
    await page.waitForSelector('[data-home]')
    await openAccount()
    await page.waitForSelector('[data-section="models"] [data-vendor="google"]')
    expect(
      await page.locator('[data-section="models"] [data-vendor]').evaluateAll((bs) => bs.map((b) => (b as HTMLElement).dataset.vendor)),
    ).toEqual(['google', 'custom'])
    expect(await page.inputValue(`${relaySection} [data-key-input]`)).toBe(hint(KEY))
    expect(await page.inputValue(`${officialSection} [data-key-input]`)).toBe(hint(OFFICIAL_KEY))

    const prefs = JSON.parse(readData('models.prefs.json')) as { version: number; models: { id: string; thinking?: boolean }[] }
    expect(prefs.version).toBe(2)
    expect(prefs.models.map((m) => m.id)).toEqual(['gemini-3.7-flash', 'my-r1'])
    expect(prefs.models[1].thinking).toBe(true)
    for (const file of ['channel.json', 'models.prefs.json']) {
      expect(readData(file)).not.toContain(KEY)
      expect(readData(file)).not.toContain(OFFICIAL_KEY)
    }
  })

  it('looks right in both themes', { timeout: 120_000 }, async () => {
    for (const theme of ['light', 'dark'] as const) {
      await setTheme(page, theme)
      await page.click('[data-section="models"] [data-vendor="google"]')
      await page.click(`${relaySection} [data-probe]`)
      await page.locator('[data-banner="ok"]').waitFor()
      await page.evaluate(() => document.querySelector('[data-account]')!.scrollTo(0, 0))
      await shot(`page-top-${theme}`)
      await page.click(`${relaySection} [data-key-eye]`)
      await page.waitForSelector(`${relaySection} [data-revealed]`)
      await shot(`key-revealed-${theme}`)
      await page.click(`${relaySection} [data-key-eye]`)
      await page.evaluate(() => document.querySelector('[data-account]')!.scrollTo(0, 1e6))
      await shot(`page-bottom-${theme}`)
      await page.click('[data-assist-model]')
      await page.waitForSelector('[role="option"]')
      await shot(`assist-select-${theme}`)
      await page.keyboard.press('Escape')
      await page.waitForFunction(() => !document.querySelector('[role="option"]'))
      await page.click('[data-section="models"] [data-open-import]')
      await page.waitForSelector('[data-import-sheet] [data-row]')
      await shot(`import-sheet-${theme}`)
      await page.keyboard.press('Escape')
      await sheetClosed()
      await page.click('[data-section="models"] [data-open-own]')
      await page.waitForSelector('[data-own-sheet]')
      await shot(`own-sheet-${theme}`)
      await page.keyboard.press('Escape')
      await sheetClosed()
      await page.click('[data-section="models"] [data-vendor="google"]')
    }
  })
})
