// Two network namespaces joined by a veth pair, for the LAN tests: private addresses and
// the discovery group's route exist only inside them, never on the host's network.
import { execFileSync } from 'node:child_process'
import { chmodSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

export const ip = (...args: string[]) => execFileSync('ip', args, { stdio: 'pipe' })

/** Root of the machine (not one mapped in a user namespace) and iproute2: what named namespaces need. */
export function canUseNamespaces(): boolean {
  try {
    const wholeRange = /^\s*0\s+0\s+4294967295\s*$/m.test(readFileSync('/proc/self/uid_map', 'utf8'))
    return process.getuid?.() === 0 && wholeRange && execFileSync('ip', ['-V']).length > 0
  } catch {
    return false
  }
}

export function dropNamespaces(...names: string[]): void {
  for (const ns of names) {
    try {
      ip('netns', 'del', ns)
    } catch {
      // not there
    }
  }
}

/** Makes both namespaces, each with "lan0" at its address (/24) and a route for the multicast group. */
export function joinNamespaces(a: { ns: string; ip: string }, b: { ns: string; ip: string }): void {
  dropNamespaces(a.ns, b.ns)
  ip('netns', 'add', a.ns)
  ip('netns', 'add', b.ns)
  ip('link', 'add', `${a.ns}a`, 'type', 'veth', 'peer', 'name', `${a.ns}b`)
  ip('link', 'set', `${a.ns}a`, 'netns', a.ns)
  ip('link', 'set', `${a.ns}b`, 'netns', b.ns)
  for (const [ns, end, addr] of [
    [a.ns, `${a.ns}a`, a.ip],
    [b.ns, `${a.ns}b`, b.ip],
  ]) {
    ip('-n', ns, 'link', 'set', end, 'name', 'lan0')
    ip('-n', ns, 'addr', 'add', `${addr}/24`, 'dev', 'lan0')
    ip('-n', ns, 'link', 'set', 'lo', 'up')
    ip('-n', ns, 'link', 'set', 'lan0', 'up')
    ip('-n', ns, 'route', 'add', '224.0.0.0/4', 'dev', 'lan0')
  }
}

/** A script `dir/name` that runs `target` with its arguments inside `ns`. */
export function wrapInNamespace(dir: string, name: string, ns: string, target: string): string {
  const path = join(dir, name)
  writeFileSync(path, `#!/bin/sh\nexec ip netns exec ${ns} ${target} "$@"\n`)
  chmodSync(path, 0o755)
  return path
}
