import { defineConfig } from 'vitest/config'
import { loopbackPool } from './e2e/loopback-pool.ts'

// End-to-end tests: a real `lumavesta serve` and Debian's chromium.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // Each test file in a network namespace with only a loopback (see e2e/loopback-pool.ts).
    pool: loopbackPool(),
    // Sized for a loaded machine: the core answers slower there, and vitest's 1 s
    // default fails tests that pass given the time.
    expect: { poll: { timeout: 15_000, interval: 100 } },
  },
})
