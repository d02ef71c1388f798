// The closing line of ./test (scripts/summarize-tests.mjs), run as ./test runs it over a
// folder of the runners' reports written here.
import { spawnSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterEach, describe, expect, it } from 'vitest'

const SCRIPT = resolve(dirname(fileURLToPath(import.meta.url)), '../scripts/summarize-tests.mjs')

interface Case {
  file: string
  status: 'passed' | 'failed'
  tests: ('passed' | 'failed' | 'skipped')[]
}

/** A Vitest JSON report of the files given, as its reporter writes it. */
function vitestReport(files: Case[], success = files.every((f) => f.status === 'passed')) {
  const all = files.flatMap((f) => f.tests)
  return {
    numTotalTests: all.length,
    numPassedTests: all.filter((t) => t === 'passed').length,
    numFailedTests: all.filter((t) => t === 'failed').length,
    numPendingTests: all.filter((t) => t === 'skipped').length,
    numTodoTests: 0,
    success,
    testResults: files.map((f) => ({
      name: `/repo/ui/${f.file}`,
      status: f.status,
      assertionResults: f.tests.map((status, i) => ({ fullName: `${f.file} case ${i}`, status })),
    })),
  }
}

const green = (file: string, n = 2): Case => ({ file, status: 'passed', tests: Array<'passed'>(n).fill('passed') })
const CTEST = '<testsuites><testsuite name="ctest" tests="3" failures="0" skipped="0"><testcase name="a"/><testcase name="b"/><testcase name="c"/></testsuite></testsuites>'
/** What the e2e runner leaves when its workers fail to start: not a success, and no results. */
const STOPPED_BEFORE_TESTS = { numTotalTests: 0, numPassedTests: 0, numFailedTests: 0, numPendingTests: 0, numTodoTests: 0, success: false, testResults: [] }

let dirs: string[] = []
afterEach(() => {
  for (const d of dirs) rmSync(d, { recursive: true, force: true })
  dirs = []
})

function summarize(reports: Record<string, unknown>) {
  const dir = mkdtempSync(join(tmpdir(), 'lv-summary-'))
  dirs.push(dir)
  for (const [name, value] of Object.entries(reports)) writeFileSync(join(dir, name), typeof value === 'string' ? value : JSON.stringify(value))
  const r = spawnSync(process.execPath, [SCRIPT, dir], { encoding: 'utf8' })
  const lines = r.stdout.trim().split('\n').filter(Boolean)
  return { code: r.status, lines: lines.slice(0, -1), closing: lines[lines.length - 1] }
}

const base = { 'vitest-unit.json': vitestReport([green('a.test.ts'), green('b.test.ts', 3)]), 'ctest.xml': CTEST, 'window.json': { passed: 1, failed: 0 } }

describe('the closing line of ./test', () => {
  it.each<[string, Record<string, unknown>, number, string[], string]>([
    ['every runner green', { 'vitest-e2e.json': vitestReport([green('e2e/x.test.ts')]) }, 0, [], 'tests: 11 passed, 0 failed, 0 skipped'],
    [
      'an e2e runner that failed before its tests counts as failed and is named',
      { 'vitest-e2e.json': STOPPED_BEFORE_TESTS },
      1,
      ['vitest-e2e.json: the runner failed with no failed test in its results (it stopped before its tests)'],
      'tests: 9 passed, 1 failed, 0 skipped',
    ],
    [
      'a unit runner that did so too, beside a green e2e run',
      { 'vitest-unit.json': STOPPED_BEFORE_TESTS, 'vitest-e2e.json': vitestReport([green('e2e/x.test.ts')]) },
      1,
      ['vitest-unit.json: the runner failed with no failed test in its results (it stopped before its tests)'],
      'tests: 6 passed, 1 failed, 0 skipped',
    ],
    [
      'a failed test is counted once, not again for the run it failed',
      { 'vitest-e2e.json': vitestReport([{ file: 'e2e/x.test.ts', status: 'failed', tests: ['passed', 'failed'] }]) },
      1,
      [],
      'tests: 10 passed, 1 failed, 0 skipped',
    ],
    [
      'a file that failed with no failed test in it (an import error) counts once',
      { 'vitest-e2e.json': vitestReport([green('e2e/x.test.ts'), { file: 'e2e/y.test.ts', status: 'failed', tests: [] }]) },
      1,
      [],
      'tests: 11 passed, 1 failed, 0 skipped',
    ],
    ['a runner that left no report', {}, 1, ['vitest-e2e.json: missing (runner did not finish)'], 'tests: 9 passed, 1 failed, 0 skipped'],
  ])('%s', (_n, reports, code, lines, closing) => {
    expect(summarize({ ...base, ...reports })).toEqual({ code, lines, closing })
  })
})
