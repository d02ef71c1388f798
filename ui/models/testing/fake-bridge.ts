// The shell's fake bridge, plus helpers for streamed relay answers. Use with
//   vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))
import { Channel, handle } from '@/platform/testing/fake-bridge'

export * from '@/platform/testing/fake-bridge'

/**
 * Splits an SSE body into event data texts the way the core's stream reader does: events
 * end at LF LF or CR LF CR LF, and "data:" lines are joined by LF.
 */
export function sseData(body: string): string[] {
  const out: string[] = []
  for (const event of body.split(/\r\n\r\n|\n\n/)) {
    const lines = event
      .split('\n')
      .map((l) => l.replace(/\r+$/, ''))
      .filter((l) => l !== '' && !l.startsWith(':'))
    const data = lines.filter((l) => l.startsWith('data:')).map((l) => l.slice(5).replace(/^ /, ''))
    if (data.length > 0) out.push(data.join('\n'))
  }
  return out
}

export type StreamScript =
  | { status: number; data: readonly string[]; end?: 'done' | { error: string } }
  | { reject: string }

/**
 * Answers relay_stream calls in turn from the given scripts, pushing the events over the
 * call's channel a tick apart, as the core would.
 */
export function scriptStreams(...scripts: StreamScript[]): void {
  let n = 0
  handle('relay_stream', async (args) => {
    const script = scripts[Math.min(n++, scripts.length - 1)]
    if ('reject' in script) throw script.reject
    const ch = args.onEvent as Channel<unknown>
    const tick = () => new Promise((r) => setTimeout(r, 0))
    await tick()
    ch.onmessage({ type: 'status', status: script.status })
    for (const d of script.data) {
      await tick()
      ch.onmessage({ type: 'data', data: d })
    }
    await tick()
    const end = script.end ?? 'done'
    ch.onmessage(end === 'done' ? { type: 'done' } : { type: 'error', message: end.error })
    return null
  })
}
