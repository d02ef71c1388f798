// Evaluated inside the window's page by bench/window_bridge_bench.sh through
// WebKit's remote inspector; never loaded by the application. Sends
// sequential app_quit_cancel invocations through the page's own transport
// (the script-message handler out; back as postMessage's answer or through
// window.__lvReceive); replies to other ids are passed on to the page's own
// receiver.
//
// WebKit rounds performance.now() to 1 ms, so each call is timed with a
// vernier: the call is sent right at a tick edge, after one whole tick spent
// counting spin iterations (the local rate); on the reply the page spins to
// the next edge, and the iterations left over say how far into its tick the
// reply came. The spinning keeps the page's own work (painting, animations)
// waiting, so the same calls are also timed back to back without it ("plain":
// its mean is exact, its percentiles come in whole timer steps). Both are run as the page
// stands, then again with every animation paused ("-still" rows), which shows
// how much of a call is the page's own painting (skipped when `still` is false,
// for a page with nothing to paint). Answers lines of
// "label calls mean p50 p99 max" in microseconds, then "timer STEP".
async function windowBridgeLoop(calls, warmup, still = true) {
  const handler = window.webkit.messageHandlers.lumavesta
  const pageReceive = window.__lvReceive
  const base = 2_000_000_000 // far above the ids the page hands out itself
  let waiting = null
  // Spins until performance.now() moves on; answers [new reading, iterations].
  const toEdge = () => {
    let n = 0
    const start = performance.now()
    let now = start
    while (now === start) {
      now = performance.now()
      n++
    }
    return [now, n]
  }
  const onText = (text) => {
    const m = JSON.parse(text)
    if (waiting && m.t === 'reply' && m.id === waiting.id) {
      const w = waiting
      waiting = null
      const seen = performance.now()
      const [edge, left] = w.vernier ? toEdge() : [seen, 0]
      if (m.ok === true && m.value === null) w.resolve({ seen, edge, left })
      else w.reject(new Error('unexpected reply ' + text))
      return
    }
    pageReceive(text)
  }
  window.__lvReceive = onText
  const send = (id, vernier) => {
    const done = new Promise((resolve, reject) => (waiting = { id, vernier, resolve, reject }))
    const answer = handler.postMessage(JSON.stringify({ t: 'invoke', id, cmd: 'app_quit_cancel', args: {} }))
    // A handler with a reply answers with the messages the call produced at once.
    answer?.then?.((texts) => texts?.forEach(onText))
    return done
  }
  const stats = (label, us) => {
    us.sort((a, b) => a - b)
    const at = (q) => us[Math.round(q * (us.length - 1))]
    const mean = us.reduce((s, v) => s + v, 0) / us.length
    const f = (v) => v.toFixed(2)
    return `${label} ${us.length} ${f(mean)} ${f(at(0.5))} ${f(at(0.99))} ${f(us[us.length - 1])}`
  }
  let id = base
  let step = Infinity
  const vernier = async (n) => {
    const us = []
    for (let i = 0; i < n; i++) {
      toEdge()
      const [t0, perTick] = toEdge()
      const r = await send(id++, true)
      const tick = r.edge - r.seen
      step = Math.min(step, tick * 1000)
      us.push((r.seen - t0 + tick * (1 - r.left / perTick)) * 1000)
    }
    return us
  }
  // Back to back; each figure in whole timer steps, but the mean is exact.
  const plain = async (n) => {
    const us = []
    const started = performance.now()
    for (let i = 0; i < n; i++) {
      const t0 = performance.now()
      const r = await send(id++, false)
      us.push((r.seen - t0) * 1000)
    }
    const mean = ((performance.now() - started) * 1000) / n
    const line = stats('', us).split(' ')
    line[2] = mean.toFixed(2)
    return line.join(' ')
  }
  const rows = []
  const pause = document.createElement('style')
  pause.textContent = '*, *::before, *::after { animation-play-state: paused !important; transition: none !important; }'
  try {
    await vernier(warmup)
    for (const paused of still ? [false, true] : [false]) {
      if (paused) document.head.append(pause)
      const suffix = paused ? '-still' : ''
      rows.push('window-plain' + suffix + (await plain(calls)))
      rows.push(stats('window-vernier' + suffix, await vernier(calls)))
    }
  } finally {
    pause.remove()
    window.__lvReceive = pageReceive
  }
  rows.push(`timer ${step.toFixed(2)}`)
  return rows.join('\n')
}
