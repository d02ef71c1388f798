// The page's one road to the core. Feature code calls invoke/listen/Channel/
// assetUrl and never touches the transport: inside the desktop window messages
// go through WebKit's script-message handler; behind `lumavesta serve` through
// a WebSocket on the page's own origin. Both speak the same JSON messages.
// One page holds the data directory at a time, the one that spoke last: an older
// page is told so ("taken", with the door that took it, a window or a browser tab),
// writes what it holds and lets go.

type Outgoing =
  | { t: 'invoke'; id: number; cmd: string; args: unknown }
  | { t: 'shell'; id: number; cmd: string; args: unknown }

type Incoming =
  | { t: 'reply'; id: number; ok: true; value: unknown }
  | { t: 'reply'; id: number; ok: false; error: string }
  | { t: 'event'; event: string; payload: unknown }
  | { t: 'channel'; id: number; message: unknown }
  | { t: 'taken'; by?: OtherDoor }

export type Door = 'window' | 'serve'
/** The door of the page that took over: the desktop window or a browser tab. */
export type OtherDoor = 'window' | 'tab'

interface Transport {
  door: Door
  send(text: string): void
  close(): void
}

interface WebkitHandlers {
  webkit?: { messageHandlers?: { lumavesta?: { postMessage(m: string): void } } }
  __lvReceive?: (text: string) => void
}

const DISCONNECTED = '与应用核心的连接已断开'
export const DOOR_TAKEN = '已在另一个标签页打开'

let nextId = 1
const pending = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void; channels: number[] }>()
const channels = new Map<number, Channel<unknown>>()
const listeners = new Map<string, Set<(payload: unknown) => void>>()
let transport: Transport | null = null
/** While a call's arguments are being serialised: the channels met on the way. */
let sending: number[] | null = null
let taken: OtherDoor | null = null
let released = false
const takenListeners = new Set<(by: OtherDoor) => void>()

export class Channel<T = unknown> {
  readonly id: number
  onmessage: (message: T) => void

  constructor(onmessage?: (message: T) => void) {
    this.id = nextId++
    this.onmessage = onmessage ?? (() => {})
    channels.set(this.id, this as Channel<unknown>)
  }

  toJSON(): { __lvChannel: number } {
    sending?.push(this.id)
    return { __lvChannel: this.id }
  }
}

function receive(text: string): void {
  let msg: Incoming
  try {
    msg = JSON.parse(text) as Incoming
  } catch {
    return
  }
  switch (msg.t) {
    case 'reply': {
      const call = pending.get(msg.id)
      if (!call) return
      pending.delete(msg.id)
      for (const ch of call.channels) channels.delete(ch)
      if (msg.ok) call.resolve(msg.value)
      else call.reject(msg.error)
      break
    }
    case 'event': {
      const set = listeners.get(msg.event)
      if (!set) return
      for (const cb of [...set]) {
        try {
          cb(msg.payload)
        } catch (e) {
          console.error(e)
        }
      }
      break
    }
    case 'channel':
      channels.get(msg.id)?.onmessage(msg.message)
      break
    case 'taken':
      if (taken) return
      taken = msg.by === 'window' ? 'window' : 'tab'
      for (const cb of [...takenListeners]) cb(taken)
      if (takenListeners.size === 0) releaseDoor()
      break
  }
}

function failAll(): void {
  for (const [id, call] of pending) {
    pending.delete(id)
    call.reject(released ? DOOR_TAKEN : DISCONNECTED)
  }
}

/** This page's id at the serve door: one per document, whichever bundle of it connects. */
function pageId(): string {
  const w = window as unknown as { __lvPage?: string }
  w.__lvPage ??= Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, '0')).join('')
  return w.__lvPage
}

function connectWebSocket(): Transport {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:'
  const ws = new WebSocket(`${proto}//${location.host}/__bridge?page=${pageId()}`)
  const queue: string[] = []
  ws.addEventListener('open', () => {
    for (const m of queue.splice(0)) ws.send(m)
  })
  ws.addEventListener('message', (ev) => receive(String(ev.data)))
  ws.addEventListener('close', failAll)
  return {
    door: 'serve',
    send(text) {
      if (released) throw DOOR_TAKEN
      if (ws.readyState === WebSocket.OPEN) ws.send(text)
      else if (ws.readyState === WebSocket.CONNECTING) queue.push(text)
      else throw DISCONNECTED
    },
    close: () => ws.close(),
  }
}

function getTransport(): Transport {
  if (transport) return transport
  const w = window as unknown as WebkitHandlers
  const handler = w.webkit?.messageHandlers?.lumavesta
  if (handler) {
    w.__lvReceive = receive
    // The window's core hears that the page lets go of the data directory.
    const release = JSON.stringify({ t: 'release' })
    transport = { door: 'window', send: (text) => handler.postMessage(text), close: () => handler.postMessage(release) }
  } else {
    transport = connectWebSocket()
  }
  return transport
}

/** The message text of a call, and the channels its arguments carry (noted while serialising, so large arguments are walked once). */
function serialise(message: Outgoing): { text: string; channels: number[] } {
  const channels: number[] = []
  sending = channels
  try {
    return { text: JSON.stringify(message), channels }
  } finally {
    sending = null
  }
}

function call<T>(t: Outgoing['t'], cmd: string, args: Record<string, unknown>): Promise<T> {
  const id = nextId++
  return new Promise<T>((resolve, reject) => {
    try {
      const { text, channels: used } = serialise({ t, id, cmd, args })
      pending.set(id, { resolve: resolve as (v: unknown) => void, reject, channels: used })
      getTransport().send(text)
    } catch (e) {
      pending.delete(id)
      reject(typeof e === 'string' ? e : DISCONNECTED)
    }
  })
}

/** Calls a core command; rejects with the command's error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return call<T>('invoke', cmd, args)
}

/** Calls an operation of the door itself (window buttons, close, version). */
export function shellCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return call<T>('shell', cmd, args)
}

/** Listens to a core event; returns the function that stops listening. */
export function listen<T = unknown>(event: string, cb: (payload: T) => void): () => void {
  getTransport()
  let set = listeners.get(event)
  if (!set) listeners.set(event, (set = new Set()))
  const fn = cb as (payload: unknown) => void
  set.add(fn)
  return () => {
    set.delete(fn)
    if (set.size === 0) listeners.delete(event)
  }
}

/** The URL under which the page can load a local file through the asset protocol. */
export function assetUrl(path: string): string {
  const encoded = encodeURIComponent(path)
  return currentDoor() === 'window' ? `lv-asset://localhost/${encoded}` : `/__asset/${encoded}`
}

export function currentDoor(): Door {
  return getTransport().door
}

/** Calls `cb` once another page has taken the door (at once when it has); answers the function that stops listening. */
export function onDoorTaken(cb: (by: OtherDoor) => void): () => void {
  takenListeners.add(cb)
  if (taken) {
    const by = taken
    queueMicrotask(() => cb(by))
  }
  return () => takenListeners.delete(cb)
}

/** Lets the door go for good: the connection closes, and every later call fails with DOOR_TAKEN. */
export function releaseDoor(): void {
  if (released) return
  released = true
  transport?.close()
}
