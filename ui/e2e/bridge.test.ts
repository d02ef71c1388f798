// The serve door and its bridge, seen from a real browser: boot, command replies,
// channel ordering, and the guards of cookie, Host and Origin.
import { randomBytes } from 'node:crypto'
import { request } from 'node:http'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { join } from 'node:path'
import { SMALL_VIEWPORT, injectTestBundle, shotDir, startApp, startLoopbackServer, type LoopbackServer, type RunningApp } from './harness'

let app: RunningApp
let relay: LoopbackServer

beforeAll(async () => {
  // bypassCSP only lets the injected test bundle in; the served page is unchanged.
  app = await startApp({ bypassCSP: true })
  relay = await startLoopbackServer((_req, res) => {
    res.writeHead(404)
    res.end()
  })
})

afterAll(async () => {
  await relay?.close()
  await app?.stop()
})

interface RawAnswer {
  status: number
  body: string
}

/** One request from node with exactly the headers given (Host included). */
function raw(path: string, headers: Record<string, string>): Promise<RawAnswer> {
  const { hostname, port } = new URL(app.baseUrl)
  return new Promise((resolve, reject) => {
    const req = request({ hostname, port, path, method: 'GET', headers, agent: false })
    req.on('response', (res) => {
      let body = ''
      res.setEncoding('utf8')
      res.on('data', (d: string) => (body += d))
      res.on('end', () => resolve({ status: res.statusCode ?? 0, body }))
    })
    req.on('upgrade', (res, socket) => {
      socket.destroy()
      resolve({ status: res.statusCode ?? 0, body: '' })
    })
    req.on('error', reject)
    req.end()
  })
}

function wsHeaders(): Record<string, string> {
  return {
    Connection: 'Upgrade',
    Upgrade: 'websocket',
    'Sec-WebSocket-Version': '13',
    'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
  }
}

async function sessionCookie(): Promise<string> {
  const cookies = await app.context.cookies(app.baseUrl)
  const c = cookies.find((k) => k.name === 'lv_session')
  if (!c) throw new Error(`no session cookie among ${cookies.map((k) => k.name).join(', ')}`)
  expect(c.httpOnly).toBe(true)
  expect(c.sameSite).toBe('Strict')
  return `${c.name}=${c.value}`
}

describe('boot', () => {
  it('removes the boot overlay and shows the home page', async () => {
    const { page } = app
    await page.waitForSelector('[data-home]', { timeout: 10_000 })
    await page.waitForFunction(() => document.getElementById('app-boot') === null, undefined, { timeout: 5000 })
    expect(await page.locator('main').getAttribute('data-page')).toBe('home')
    await injectTestBundle(page)
  })
})

describe('commands through the bridge', () => {
  it.each([
    { name: 'an unknown command', cmd: 'nope', args: {}, channel: false, error: 'Command nope not found' },
    {
      name: 'a missing argument',
      cmd: 'relay_stream_cancel',
      args: {},
      channel: false,
      error: 'invalid args `requestId` for command `relay_stream_cancel`: command relay_stream_cancel missing required key requestId',
    },
    {
      name: 'a stream before any channel was saved',
      cmd: 'relay_stream',
      args: { requestId: 'early', method: 'POST', path: '/chat/completions' },
      channel: true,
      error: '尚未配置 Base URL',
    },
  ])('$name rejects with its exact text and sends nothing on the channel', async ({ cmd, args, channel, error }) => {
    const out = await app.page.evaluate(
      async ({ cmd, args, channel }) => {
        const lv = window.__e2e
        const seen: unknown[] = []
        const full = channel ? { ...args, onEvent: new lv.Channel((m) => seen.push(m)) } : args
        try {
          return { resolved: await lv.invoke(cmd, full), seen }
        } catch (e) {
          return { rejected: e, seen }
        }
      },
      { cmd, args, channel },
    )
    expect(out).toEqual({ rejected: error, seen: [] })
  })

  it('a channel delivers 1,000 messages in order, all before the reply', async () => {
    const COUNT = 1000
    const events = Array.from({ length: COUNT }, (_, i) => `data: {"n":${i},"t":"第${i}条"}\n\n`).join('')
    const body = Buffer.from(events, 'utf8')
    relay.handle(async (_req, res) => {
      res.writeHead(200, { 'content-type': 'text/event-stream' })
      // Pieces of an odd size, so events and multi-byte characters straddle reads.
      for (let at = 0; at < body.length; at += 997) {
        if (!res.write(body.subarray(at, at + 997))) await new Promise((r) => res.once('drain', r))
        if (at % (997 * 8) === 0) await new Promise((r) => setImmediate(r))
      }
      res.end()
    })
    const before = relay.requests.length

    const saved = await app.page.evaluate(
      (baseUrl) =>
        window.__e2e.invoke('save_channel', {
          config: { id: 'x', kind: 'x', name: '测试中转', baseUrl: ` ${baseUrl}/v1// ` },
          apiKey: '  sk-e2e-bridge-0001  ',
          clearKey: false,
        }),
      relay.url,
    )
    expect(saved).toEqual({
      config: { id: 'custom-default', kind: 'custom', name: '测试中转', baseUrl: `${relay.url}/v1` },
      hasApiKey: true,
      keyHint: `sk${'•'.repeat(12)}0001`,
    })

    const got = await app.page.evaluate(async () => {
      const lv = window.__e2e
      const messages: unknown[] = []
      const value = await lv.invoke('relay_stream', {
        requestId: 'bridge-order',
        method: 'POST',
        path: '/chat/completions',
        body: { stream: true },
        onEvent: new lv.Channel((m) => messages.push(m)),
      })
      return { value, atReply: messages.length, messages }
    })

    expect(got.value).toBeNull()
    expect(got.atReply).toBe(COUNT + 2)
    expect(got.messages[0]).toEqual({ type: 'status', status: 200 })
    expect(got.messages[COUNT + 1]).toEqual({ type: 'done' })
    const data = got.messages.slice(1, COUNT + 1) as { type: string; data: string }[]
    const wrong = data.findIndex((m, i) => m.type !== 'data' || m.data !== `{"n":${i},"t":"第${i}条"}`)
    expect(wrong, `message ${wrong + 1}: ${JSON.stringify(data[wrong])}`).toBe(-1)

    expect(relay.requests.length - before).toBe(1)
    const sent = relay.requests[before]
    expect(sent.method).toBe('POST')
    expect(sent.url).toBe('/v1/chat/completions')
    expect(sent.headers.authorization).toBe('Bearer sk-e2e-bridge-0001')
  })
})

describe('the door refuses strangers', () => {
  it('answers 403 to node requests without the cookie, with a foreign Host or Origin, or a used token', async () => {
    const cookie = await sessionCookie()
    const { host } = new URL(app.baseUrl)
    const tokenPath = new URL(app.tokenUrl).pathname + new URL(app.tokenUrl).search
    const cases: { name: string; path: string; headers: Record<string, string>; status: number }[] = [
      { name: 'with the cookie (control)', path: '/', headers: { Host: host, Cookie: cookie }, status: 200 },
      { name: 'no cookie', path: '/', headers: { Host: host }, status: 403 },
      { name: 'no cookie, asset path', path: '/__asset/%2Fetc%2Fhostname', headers: { Host: host }, status: 403 },
      { name: 'a wrong cookie', path: '/', headers: { Host: host, Cookie: 'lv_session=00ff' }, status: 403 },
      { name: 'the used token', path: tokenPath, headers: { Host: host }, status: 403 },
      { name: 'a foreign Host', path: '/', headers: { Host: 'evil.example', Cookie: cookie }, status: 403 },
      {
        name: 'a foreign Origin',
        path: '/',
        headers: { Host: host, Cookie: cookie, Origin: 'http://evil.example' },
        status: 403,
      },
    ]
    const got = []
    for (const c of cases) got.push({ name: c.name, status: (await raw(c.path, c.headers)).status })
    expect(got).toEqual(cases.map((c) => ({ name: c.name, status: c.status })))
  })

  it('upgrades the bridge WebSocket only for our Origin with the cookie', async () => {
    const cookie = await sessionCookie()
    const { host } = new URL(app.baseUrl)
    const cases = [
      { name: 'our Origin with the cookie (control)', origin: app.baseUrl, cookie, status: 101 },
      { name: 'a foreign Origin with the cookie', origin: 'http://evil.example', cookie, status: 403 },
      { name: 'a loopback Origin of another port', origin: relay.url, cookie, status: 403 },
      { name: 'no Origin', origin: '', cookie, status: 403 },
      { name: 'our Origin without the cookie', origin: app.baseUrl, cookie: '', status: 403 },
    ]
    const got = []
    for (const c of cases) {
      const headers: Record<string, string> = { Host: host, ...wsHeaders() }
      if (c.origin) headers.Origin = c.origin
      if (c.cookie) headers.Cookie = c.cookie
      got.push({ name: c.name, status: (await raw('/__bridge', headers)).status })
    }
    expect(got).toEqual(cases.map((c) => ({ name: c.name, status: c.status })))
  })

  it('a browser context that never traded the token gets 403, a page that says how to get in, and no bridge', async () => {
    const stranger = await app.browser.newContext()
    try {
      const page = await stranger.newPage()
      const said: string[] = []
      // Chromium notes the page's own 403 on the console; anything else counts.
      page.on('console', (m) => void (m.location().url === app.tokenUrl && m.text().includes('status of 403') || said.push(`${m.type()}: ${m.text()}`)))
      page.on('request', (r) => void (r.isNavigationRequest() || said.push(`request: ${r.url()}`)))
      // The link printed at start, already used by the app's own context.
      const answer = await page.goto(app.tokenUrl)
      expect(answer?.status()).toBe(403)
      expect(await page.locator('[data-home]').count()).toBe(0)
      expect(await page.locator('h1').innerText()).toBe('这个链接已失效')
      expect(await page.locator('main').innerText()).toContain('在终端里再运行一次 lumavesta serve，用它打印的新链接打开。')
      for (const size of [SMALL_VIEWPORT, { width: 1920, height: 1080 }]) {
        await page.setViewportSize(size)
        for (const colorScheme of ['light', 'dark'] as const) {
          await page.emulateMedia({ colorScheme })
          const fill = await page.evaluate(() => getComputedStyle(document.querySelector('main')!).backgroundColor)
          expect([colorScheme, fill]).toEqual([colorScheme, colorScheme === 'light' ? 'rgb(255, 255, 255)' : 'rgb(28, 28, 30)'])
          if (shotDir) await page.screenshot({ path: join(shotDir, `serve-link-spent-${colorScheme}-${size.width}x${size.height}.png`) })
        }
      }
      // Nothing fetched beside the page itself, nothing said on its console.
      expect(said).toEqual([])
      const opened = await page.evaluate(wsOutcome, `${app.baseUrl.replace('http:', 'ws:')}/__bridge`)
      expect(opened).toBe('refused')
    } finally {
      await stranger.close()
    }
  })

  // Another port on 127.0.0.1 is the same site, so SameSite=Strict alone would not
  // keep its pages out; the Origin check has to.
  it('a page of another loopback origin in the same browser cannot open the bridge', async () => {
    relay.handle((_req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' })
      res.end('<!doctype html><title>elsewhere</title>')
    })
    const page = await app.context.newPage()
    try {
      await page.goto(`${relay.url}/`)
      const bridge = `${app.baseUrl.replace('http:', 'ws:')}/__bridge`
      expect(await page.evaluate(wsOutcome, bridge)).toBe('refused')
      // The served page itself still connects, so the refusal is the Origin's doing.
      expect(await app.page.evaluate(wsOutcome, bridge)).toBe('open')
    } finally {
      await page.close()
    }
  })
})

/** Runs in the page: whether a WebSocket to `url` opens or is refused. */
function wsOutcome(url: string): Promise<'open' | 'refused'> {
  return new Promise((resolve) => {
    const ws = new WebSocket(url)
    ws.onopen = () => {
      ws.close()
      resolve('open')
    }
    ws.onerror = () => resolve('refused')
    ws.onclose = () => resolve('refused')
  })
}
