// Adds up the results of every test runner into one closing line. A skipped test fails
// the run: ./test has every prerequisite (root, namespaces, a keyring, python3-zeroconf),
// so a skip means one went missing; each gets a line naming the test and why it skipped.
import { readFileSync, existsSync } from 'node:fs'
import { join } from 'node:path'

const dir = process.argv[2]
let passed = 0
let failed = 0
const skips = []

for (const name of ['vitest-unit.json', 'vitest-e2e.json']) {
  const file = join(dir, name)
  if (!existsSync(file)) { failed += 1; console.log(`${name}: missing (runner did not finish)`); continue }
  const r = JSON.parse(readFileSync(file, 'utf8'))
  passed += r.numPassedTests ?? 0
  let own = r.numFailedTests ?? 0
  // A file that failed with no failed test in it (an import error, a failed hook) counts once;
  // a failed test is not counted again for the describe blocks around it.
  const listed = []
  for (const suite of r.testResults ?? []) {
    if (suite.status === 'failed' && !(suite.assertionResults ?? []).some((t) => t.status === 'failed')) own += 1
    for (const t of suite.assertionResults ?? []) {
      if (['skipped', 'pending', 'todo', 'disabled'].includes(t.status)) listed.push(`${suite.name.replace(/^.*\/ui\//, 'ui/')} > ${t.fullName}`)
    }
  }
  // Counted and listed can differ: trust the larger.
  const counted = (r.numPendingTests ?? 0) + (r.numTodoTests ?? 0)
  for (let i = listed.length; i < counted; i++) listed.push(`${name}: a test counted as skipped`)
  skips.push(...listed)
  // A runner that failed before any test could (its workers did not start) says so only here.
  if (r.success === false && own === 0) {
    own = 1
    console.log(`${name}: the runner failed with no failed test in its results (it stopped before its tests)`)
  }
  failed += own
}

// Why a CTest test skipped: the rig's "skipped: …" line, or the text after GoogleTest's "Skipped".
function skipReason(block) {
  const out = (block.match(/<system-out>([\s\S]*?)<\/system-out>/)?.[1] ?? '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&')
  const rig = out.match(/^skipped: (.+)$/im)
  if (rig) return rig[1]
  const gtest = out.match(/: Skipped\n([\s\S]*?)\n\[ {2}SKIPPED/)
  if (gtest && gtest[1].trim()) return gtest[1].trim().replace(/\s*\n\s*/g, '; ')
  return block.match(/<skipped message="([^"]*)"/)?.[1] ?? 'no reason given'
}

const junit = join(dir, 'ctest.xml')
if (existsSync(junit)) {
  const xml = readFileSync(junit, 'utf8')
  const m = xml.match(/<testsuite[^>]*\btests="(\d+)"[^>]*\bfailures="(\d+)"[^>]*/)
  const s = xml.match(/<testsuite[^>]*\bskipped="(\d+)"/)
  if (m) {
    const total = Number(m[1]); const fails = Number(m[2]); const skipCount = s ? Number(s[1]) : 0
    passed += total - fails - skipCount; failed += fails
    const named = []
    for (const block of xml.match(/<testcase\b[\s\S]*?<\/testcase>/g) ?? []) {
      if (!/<skipped\b/.test(block)) continue
      named.push(`ctest ${block.match(/\bname="([^"]*)"/)?.[1]}: ${skipReason(block)}`)
    }
    for (let i = named.length; i < skipCount; i++) named.push('ctest: a test counted as skipped')
    skips.push(...named)
  }
} else { failed += 1; console.log('ctest.xml: missing (ctest did not finish)') }

const w = join(dir, 'window.json')
if (existsSync(w)) { const r = JSON.parse(readFileSync(w, 'utf8')); passed += r.passed; failed += r.failed }

for (const s of skips) console.log(`skipped, so a prerequisite is missing: ${s}`)
console.log(`\ntests: ${passed} passed, ${failed} failed, ${skips.length} skipped`)
process.exit(failed > 0 || skips.length > 0 ? 1 : 0)
