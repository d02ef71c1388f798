// A stand-in for './bridge' in unit tests: commands and shell operations
// answer from handlers the test registers, every call is recorded, events can be
// emitted, and the door can be switched. Use with
//   vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
type Handler = (args: Record<string, unknown>) => unknown

const handlers = new Map<string, Handler>()
const listeners = new Map<string, Set<(payload: unknown) => void>>()
export const calls: { kind: 'invoke' | 'shell'; cmd: string; args: Record<string, unknown> }[] = []
let door: 'window' | 'serve' = 'serve'

export function handle(cmd: string, fn: Handler): void {
  handlers.set(cmd, fn)
}

export function setDoor(d: 'window' | 'serve'): void {
  door = d
}

export function resetBridge(): void {
  handlers.clear()
  listeners.clear()
  calls.length = 0
  door = 'serve'
  takenListeners.clear()
  doorReleased = false
}

/** The arguments of every call of `cmd`, in order. */
export function callsOf(cmd: string): Record<string, unknown>[] {
  return calls.filter((c) => c.cmd === cmd).map((c) => c.args)
}

export function commandsCalled(): string[] {
  return calls.map((c) => c.cmd)
}

export function emit(event: string, payload: unknown = null): void {
  for (const cb of [...(listeners.get(event) ?? [])]) cb(payload)
}

export function listenerCount(event: string): number {
  return listeners.get(event)?.size ?? 0
}

async function answer<T>(kind: 'invoke' | 'shell', cmd: string, args: Record<string, unknown>): Promise<T> {
  calls.push({ kind, cmd, args })
  const h = handlers.get(cmd)
  if (!h) throw `Command ${cmd} not found`
  return (await h(args)) as T
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return answer<T>('invoke', cmd, args)
}

export function shellCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return answer<T>('shell', cmd, args)
}

export function listen<T = unknown>(event: string, cb: (payload: T) => void): () => void {
  let set = listeners.get(event)
  if (!set) listeners.set(event, (set = new Set()))
  const fn = cb as (payload: unknown) => void
  set.add(fn)
  return () => set.delete(fn)
}

let nextChannel = 1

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

export function assetUrl(path: string): string {
  return `/__asset/${encodeURIComponent(path)}`
}

export function currentDoor(): 'window' | 'serve' {
  return door
}

export const DOOR_TAKEN = '已在另一个标签页打开'

const takenListeners = new Set<(by: 'window' | 'tab') => void>()
/** Set once the page let the door go; calls go on being answered (a test looks at the order). */
export let doorReleased = false

/** As a newer page taking over: the page's listeners hear it. */
export function takeDoor(by: 'window' | 'tab' = 'tab'): void {
  for (const cb of [...takenListeners]) cb(by)
}

export function onDoorTaken(cb: (by: 'window' | 'tab') => void): () => void {
  takenListeners.add(cb)
  return () => takenListeners.delete(cb)
}

export function releaseDoor(): void {
  doorReleased = true
  calls.push({ kind: 'shell', cmd: 'release_door', args: {} })
}

/** The generic JSON store over a map; BROKEN reads as an unparsable file. */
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
  handle('list_data_json', ({ folder }) => [...files.keys()].filter((k) => k.startsWith(`${String(folder)}/`)).sort())
  return files
}
