// The fake product service of the C++ tests, run as a process beside `lumavesta serve`
// (build/tests/fake_service_runner): HTTPS on loopback with a certificate from a CA it
// makes, trusted by serve through LUMAVESTA_EXTRA_CA. Tests script its routes and read
// its request log over its plain control server.
import { spawn } from 'node:child_process'
import { dirname, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { LUMAVESTA_BIN } from './harness'

export const FAKE_SERVICE_BIN =
  process.env.LUMAVESTA_FAKE_SERVICE ?? resolve(dirname(LUMAVESTA_BIN), 'tests/fake_service_runner')

export interface ServicePart {
  name: string
  filename?: string
  contentType?: string
  size: number
  /** The value of a part without a file name. */
  text?: string
}

export interface ServiceRequest {
  method: string
  path: string
  query: string
  headers: [string, string][]
  /** The parts of a multipart form, in order; empty otherwise. */
  parts: ServicePart[]
}

export interface FakeService {
  /** LUMAVESTA_SERVICE_URL, LUMAVESTA_EXTRA_CA and LUMAVESTA_CONNECT_TO for serve. */
  env: Record<string, string>
  /** A loopback port nothing listens on. */
  closedPort: number
  /** Answers `method path` with a JSON body (or a text, as given) from now on. */
  route(method: string, path: string, status: number, body: unknown): Promise<void>
  /**
   * The template market: `serve` answers the list and the submission routes; `item` adds a
   * market item, its `pack` (zip bytes) served at the item's packUrl; with `approve` (a
   * submission id) the submission becomes the market item `item`, its zip the pack.
   */
  market(spec: { serve?: boolean; item?: Record<string, unknown>; pack?: Buffer; approve?: string }): Promise<void>
  /** Every request the service received, in order. */
  requests(): Promise<ServiceRequest[]>
  stop(): Promise<void>
}

export async function startFakeService(): Promise<FakeService> {
  const child = spawn(FAKE_SERVICE_BIN, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  const exited = new Promise<void>((res) => child.once('exit', () => res()))
  const first = await new Promise<string>((res, rej) => {
    const timer = setTimeout(() => rej(new Error('the fake service printed nothing')), 15_000)
    const lines = createInterface({ input: child.stdout })
    lines.once('line', (line) => {
      clearTimeout(timer)
      lines.close()
      res(line)
    })
    child.once('error', (e) => {
      clearTimeout(timer)
      rej(e)
    })
  })
  const hello = JSON.parse(first) as { control: string; closedPort: number; env: Record<string, string> }

  async function control(path: string, init?: RequestInit): Promise<Response> {
    const res = await fetch(`${hello.control}${path}`, init)
    if (!res.ok) throw new Error(`fake service ${path}: ${res.status} ${await res.text()}`)
    return res
  }

  return {
    env: hello.env,
    closedPort: hello.closedPort,
    async route(method, path, status, body) {
      const text = typeof body === 'string' ? body : JSON.stringify(body)
      const headers = typeof body === 'string' ? [] : [['Content-Type', 'application/json']]
      await control('/route', { method: 'POST', body: JSON.stringify({ method, path, status, body: text, headers }) })
    },
    async market(spec) {
      const body = { ...spec, pack: spec.pack?.toString('base64') }
      await control('/market', { method: 'POST', body: JSON.stringify(body) })
    },
    async requests() {
      return (await (await control('/requests')).json()) as ServiceRequest[]
    },
    async stop() {
      // Closing its input ends it, and it removes its CA.
      child.stdin?.end()
      const killer = setTimeout(() => child.kill('SIGKILL'), 5000)
      await exited
      clearTimeout(killer)
    },
  }
}
