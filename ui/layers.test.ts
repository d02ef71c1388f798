// Imports point down only, as in the core (tests/layers_test.sh). Every folder of ui/ has
// a place in LAYERS; a file may import its own folder and the folders listed before it.
// Test files count too: a test lives with the lowest folder whose code it needs.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'

/** Bottom first. Folders on one line share a rank and may not import each other. */
const LAYERS: readonly (readonly string[])[] = [
  ['platform', 'styles'],
  ['components'],
  // the features, each above the ones before it
  ['models'],
  ['files'],
  ['library'],
  ['webhooks'],
  ['service'],
  ['account'],
  ['brand'],
  ['nearby'],
  ['workbench'],
  ['canvas'],
  ['chat'],
  ['templates'],
  ['shell'],
  // the entry (main.ts, start-app.ts) and the end-to-end tests
  ['.'],
  ['e2e'],
]

const root = dirname(fileURLToPath(import.meta.url))
const rank = new Map(LAYERS.flatMap((names, i) => names.map((n) => [n, i] as const)))

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    if (e.name === 'node_modules' || e.name === 'dist' || e.name.startsWith('.')) return []
    const path = join(dir, e.name)
    if (e.isDirectory()) return sources(path)
    // the build's own configuration (vite, vitest, eslint) is no part of the page
    if (dir === root && /\.config\.[jt]s$/.test(e.name)) return []
    return /\.(ts|vue)$/.test(e.name) ? [path] : []
  })
}

/** The top folder of a path relative to ui/ ("@/models" names one too), "." for a file at the top. */
function folderOf(rel: string): string {
  const i = rel.indexOf('/')
  if (i >= 0) return rel.slice(0, i)
  return existsSync(join(root, rel)) && statSync(join(root, rel)).isDirectory() ? rel : '.'
}

// Static and dynamic imports, re-exports, and the module names vi.mock and friends take.
const SPECIFIER = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+|\bvi\.(?:mock|doMock|importActual)\s*(?:<[^>]*>)?\s*\(\s*)(['"])([^'"\n]+)\1/g

interface Edge {
  from: string
  to: string
  file: string
  spec: string
}

function edges(): Edge[] {
  const out: Edge[] = []
  for (const file of sources(root)) {
    const rel = relative(root, file)
    const from = folderOf(rel)
    for (const m of readFileSync(file, 'utf8').matchAll(SPECIFIER)) {
      const spec = m[2]
      let target: string
      if (spec.startsWith('@/')) target = spec.slice(2)
      else if (spec.startsWith('.')) target = relative(root, resolve(dirname(file), spec))
      else continue
      const to = folderOf(target)
      if (to !== from) out.push({ from, to, file: rel, spec })
    }
  }
  return out
}

describe('front-end layers', () => {
  const all = edges()

  it('finds the imports it checks', () => {
    // A broken pattern would pass every rule below by finding nothing.
    expect(all.some((e) => e.file === 'shell/App.vue' && e.to === 'files')).toBe(true)
    expect(all.some((e) => e.file === 'start-app.ts' && e.to === 'shell')).toBe(true)
  })

  it('knows every folder', () => {
    const unknown = [...new Set(all.flatMap((e) => [e.from, e.to]).filter((f) => !rank.has(f)))]
    expect(unknown).toEqual([])
  })

  it('points every import down', () => {
    const upward = all.filter((e) => (rank.get(e.to) ?? -1) >= (rank.get(e.from) ?? -1))
    expect(upward.map((e) => `${e.file} imports ${e.spec}`)).toEqual([])
  })
})
