import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { Channel, invoke } from './bridge'

interface Sent {
  id: number
  args: unknown
}

// The window door: messages go to WebKit's handler, the core answers through __lvReceive.
const sent: Sent[] = []
const w = window as unknown as { webkit?: unknown; __lvReceive?: (text: string) => void }
beforeAll(() => {
  w.webkit = { messageHandlers: { lumavesta: { postMessage: (m: string) => sent.push(JSON.parse(m) as Sent) } } }
})
afterAll(() => {
  delete w.webkit
})
const core = (message: unknown) => w.__lvReceive?.(JSON.stringify(message))

describe('bridge channels', () => {
  it('delivers to the channels a call carries, wherever they sit in its arguments, until its reply', async () => {
    const got: string[] = []
    const top = new Channel<string>((m) => got.push(`top ${m}`))
    const deep = new Channel<string>((m) => got.push(`deep ${m}`))
    const other = new Channel<string>((m) => got.push(`other ${m}`))
    const first = invoke('run', { on: top, jobs: [{ name: 'a', steps: [{ report: deep }] }] })
    const second = invoke('watch', { to: other })
    const [a, b] = sent.slice(-2)
    expect(a.args).toEqual({ on: { __lvChannel: top.id }, jobs: [{ name: 'a', steps: [{ report: { __lvChannel: deep.id } }] }] })

    for (const ch of [top, deep, other]) core({ t: 'channel', id: ch.id, message: 'before' })
    core({ t: 'reply', id: a.id, ok: true, value: 1 })
    await expect(first).resolves.toBe(1)
    for (const ch of [top, deep, other]) core({ t: 'channel', id: ch.id, message: 'after' })
    expect(got).toEqual(['top before', 'deep before', 'other before', 'other after'])

    core({ t: 'reply', id: b.id, ok: false, error: 'no' })
    await expect(second).rejects.toBe('no')
    core({ t: 'channel', id: other.id, message: 'late' })
    expect(got).toHaveLength(4)
  })
})

describe('the window page that a newer page takes the data directory from', () => {
  it('tells the window core when it lets go', () => {
    core({ t: 'taken', by: 'tab' })
    // No one listens here: the bridge lets go at once.
    expect(sent.at(-1)).toEqual({ t: 'release' })
  })
})
