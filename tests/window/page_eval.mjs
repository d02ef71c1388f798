// Evaluates an expression in the window's page through WebKit's remote inspector
// (WEBKIT_INSPECTOR_HTTP_SERVER, set only by the smoke test and a bench script) and prints its value.
// An expression whose value is a promise is awaited.
// Usage: node page_eval.mjs PORT EXPRESSION [SECONDS]   (SECONDS: how long to wait, default 20)
const [port, expression, seconds = '20'] = process.argv.slice(2)
const fail = (why) => {
  console.error(`page_eval: ${why}`)
  process.exit(1)
}
setTimeout(() => fail(`no answer within ${seconds} s`), Number(seconds) * 1000)

const list = await (await fetch(`http://127.0.0.1:${port}/`)).text()
const socket = /\/socket\/\d+\/\d+\/WebPage/.exec(list)
if (!socket) fail(`no inspectable page in: ${list.slice(0, 300)}`)

const ws = new WebSocket(`ws://127.0.0.1:${port}${socket[0]}`)
let page = ''
let nextId = 1
const waiting = new Map()

// One Runtime.evaluate inside the page target; answers its result object.
function evaluate(expr) {
  const id = nextId++
  ws.send(JSON.stringify({
    id: 10_000 + id,
    method: 'Target.sendMessageToTarget',
    params: { targetId: page, message: JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression: expr, returnByValue: true } }) },
  }))
  return new Promise((resolve) => waiting.set(id, resolve))
}

ws.onerror = () => fail('the inspector socket failed')
ws.onmessage = async (e) => {
  const msg = JSON.parse(String(e.data))
  if (msg.method === 'Target.targetCreated' && msg.params.targetInfo.type === 'page' && !page) {
    page = msg.params.targetInfo.targetId
    // The value lands on a global, which is then read until it is set.
    await evaluate(`window.__lvSmoke = undefined; Promise.resolve((${expression})).then(
      (v) => { window.__lvSmoke = { ok: true, value: String(v) } },
      (e) => { window.__lvSmoke = { ok: false, value: String(e && e.message || e) } })`)
    for (;;) {
      const r = await evaluate('window.__lvSmoke')
      const v = r.result?.value
      if (v) {
        console.log(v.value)
        process.exit(v.ok ? 0 : 1)
      }
      await new Promise((res) => setTimeout(res, 100))
    }
  }
  if (msg.method === 'Target.dispatchMessageFromTarget') {
    const inner = JSON.parse(msg.params.message)
    waiting.get(inner.id)?.(inner.result ?? {})
    waiting.delete(inner.id)
  }
}
