// Vitest's forks pool, each worker (one per test file) started inside a network namespace
// of its own that has only a loopback: the serve it starts, chromium, the loopback fakes
// and whatever else the file runs see no other interface, so the LAN service the page
// starts announces nowhere, whatever addresses the machine has.
import { type ChildProcess, execFileSync, fork } from 'node:child_process'
import { resolve } from 'node:path'
import type { PoolOptions, PoolRunnerInitializer, PoolWorker, WorkerRequest } from 'vitest/node'
import { canUseNamespaces, dropNamespaces, ip } from './namespaces.ts'

/** How the workers get their namespace: a named one (root), or an unshared user and network namespace. */
export type Isolation = 'netns' | 'userns'

/** The isolation this machine allows, or why there is none. */
export function isolation(): Isolation | { missing: string } {
  if (canUseNamespaces()) return 'netns'
  try {
    execFileSync('unshare', ['--user', '--map-root-user', '--net', 'true'], { stdio: 'ignore' })
    return 'userns'
  } catch {
    return { missing: 'a network namespace for the e2e (run as root with iproute2, or allow unprivileged user namespaces)' }
  }
}

let made = 0

class LoopbackForksWorker implements PoolWorker {
  readonly name = 'loopback-forks'
  readonly cacheFs = true
  private readonly entrypoint: string
  private child?: ChildProcess
  private ns = ''

  constructor(
    private readonly options: PoolOptions,
    private readonly how: Isolation,
  ) {
    this.entrypoint = resolve(options.distPath, 'workers/forks.js')
  }

  private get fork(): ChildProcess {
    if (!this.child) throw new Error('the e2e worker is not running')
    return this.child
  }

  on(event: string, callback: (arg: unknown) => void): void {
    this.fork.on(event, callback)
  }

  off(event: string, callback: (arg: unknown) => void): void {
    this.fork.off(event, callback)
  }

  send(message: WorkerRequest): void {
    this.fork.send(message)
  }

  deserialize(data: unknown): unknown {
    return data
  }

  start(): Promise<void> {
    if (this.child) return Promise.resolve()
    // fork() runs `execPath ...execArgv entrypoint`: the wrapper enters the namespace and
    // execs node, which keeps the IPC channel.
    let execPath: string
    let prefix: string[]
    if (this.how === 'netns') {
      this.ns = `lv-e2e-${process.pid}-${++made}`
      dropNamespaces(this.ns)
      ip('netns', 'add', this.ns)
      ip('-n', this.ns, 'link', 'set', 'lo', 'up')
      execPath = 'ip'
      prefix = ['netns', 'exec', this.ns, process.execPath]
    } else {
      execPath = 'unshare'
      prefix = ['--user', '--map-root-user', '--net', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath]
    }
    const child = fork(this.entrypoint, [], {
      execPath,
      execArgv: [...prefix, ...this.options.execArgv],
      env: this.options.env,
      stdio: 'pipe',
      serialization: 'advanced',
    })
    const out = this.options.project.vitest.logger.outputStream
    const err = this.options.project.vitest.logger.errorStream
    out.setMaxListeners(out.getMaxListeners() + 1)
    err.setMaxListeners(err.getMaxListeners() + 1)
    child.stdout?.pipe(out)
    child.stderr?.pipe(err)
    this.child = child
    return Promise.resolve()
  }

  async stop(): Promise<void> {
    const child = this.fork
    const exited = new Promise<void>((res) => (child.exitCode !== null || child.signalCode !== null ? res() : child.once('exit', () => res())))
    const killer = setTimeout(() => child.kill('SIGKILL'), 500)
    child.kill()
    await exited
    clearTimeout(killer)
    const out = this.options.project.vitest.logger.outputStream
    const err = this.options.project.vitest.logger.errorStream
    child.stdout?.unpipe(out)
    child.stderr?.unpipe(err)
    out.setMaxListeners(out.getMaxListeners() - 1)
    err.setMaxListeners(err.getMaxListeners() - 1)
    this.child = undefined
    if (this.ns) dropNamespaces(this.ns)
  }
}

/** The pool for vitest.e2e.config.ts; throws with what is missing when no namespace can be made. */
export function loopbackPool(): PoolRunnerInitializer {
  const how = isolation()
  if (typeof how !== 'string') throw new Error(`the e2e cannot run: missing ${how.missing}`)
  return { name: 'loopback-forks', createPoolWorker: (options) => new LoopbackForksWorker(options, how) }
}
