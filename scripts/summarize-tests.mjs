// Adds up the results of every test runner into one closing line.
import { readFileSync, existsSync } from 'node:fs'
import { join } from 'node:path'

const dir = process.argv[2]
let passed = 0
let failed = 0
let skipped = 0

for (const name of ['vitest-unit.json', 'vitest-e2e.json']) {
  const file = join(dir, name)
  if (!existsSync(file)) { failed += 1; console.log(`${name}: missing (runner did not finish)`); continue }
  const r = JSON.parse(readFileSync(file, 'utf8'))
  passed += r.numPassedTests
  failed += r.numFailedTests + (r.numFailedTestSuites ?? 0)
  skipped += (r.numPendingTests ?? 0) + (r.numTodoTests ?? 0)
}

const junit = join(dir, 'ctest.xml')
if (existsSync(junit)) {
  const xml = readFileSync(junit, 'utf8')
  const m = xml.match(/<testsuite[^>]*\btests="(\d+)"[^>]*\bfailures="(\d+)"[^>]*/)
  const s = xml.match(/<testsuite[^>]*\bskipped="(\d+)"/)
  if (m) {
    const total = Number(m[1]); const fails = Number(m[2]); const skips = s ? Number(s[1]) : 0
    passed += total - fails - skips; failed += fails; skipped += skips
  }
} else { failed += 1; console.log('ctest.xml: missing (ctest did not finish)') }

const w = join(dir, 'window.json')
if (existsSync(w)) { const r = JSON.parse(readFileSync(w, 'utf8')); passed += r.passed; failed += r.failed }

console.log(`\ntests: ${passed} passed, ${failed} failed, ${skipped} skipped`)
process.exit(failed > 0 ? 1 : 0)
