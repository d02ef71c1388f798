// A stand-in for '@/shell/bridge' in unit tests: commands answer from handlers the test
// registers, and every call is recorded. Use with
//   vi.mock('@/shell/bridge', () => import('@/models/testing/fake-bridge'))
type Handler = (args: Record<string, unknown>) => unknown

const handlers = new Map<string, Handler>()
export const calls: { cmd: string; args: Record<string, unknown> }[] = []
let nextChannel = 1

export function handle(cmd: string, fn: Handler): void {
  handlers.set(cmd, fn)
}

export function resetBridge(): void {
  handlers.clear()
  calls.length = 0
}

export function callsOf(cmd: string): Record<string, unknown>[] {
  return calls.filter((c) => c.cmd === cmd).map((c) => c.args)
}

export class Channel<T = unknown> {
  readonly id: number
  onmessage: (message: T) => void

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannel++
    this.onmessage = onmessage ?? (() => {})
  }

  toJSON(): { __lvChannel: number } {
    return { __lvChannel: this.id }
  }
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  calls.push({ cmd, args })
  const h = handlers.get(cmd)
  if (!h) throw `Command ${cmd} not found`
  return (await h(args)) as T
}

export function shellCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(cmd, args)
}

export function listen(): () => void {
  return () => {}
}

export function assetUrl(path: string): string {
  return `/__asset/${encodeURIComponent(path)}`
}

export function currentDoor(): 'serve' {
  return 'serve'
}

/** The generic JSON store over a map; a value of BROKEN reads as an unparsable file. */
export const BROKEN = Symbol('broken file')

export function memoryStore(initial: Record<string, unknown> = {}): Map<string, unknown> {
  const files = new Map<string, unknown>(Object.entries(initial))
  handle('read_data_json', ({ fileName }) => {
    const v = files.get(String(fileName))
    if (v === BROKEN) throw 'JSON 无法解析: expected value at line 1 column 1'
    return v === undefined ? null : structuredClone(v)
  })
  handle('write_data_json', ({ fileName, value }) => {
    files.set(String(fileName), structuredClone(value))
    return null
  })
  return files
}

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
