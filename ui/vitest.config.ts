import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath, URL } from 'node:url'

export default defineConfig({
  plugins: [vue()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('.', import.meta.url)) },
  },
  test: {
    environment: 'jsdom',
    // Cold dynamic imports on a busy two-core machine can take seconds, in a test or in
    // the beforeEach that imports the module under test.
    testTimeout: 20_000,
    hookTimeout: 20_000,
    include: ['**/*.test.ts'],
    exclude: ['node_modules/**', 'e2e/**'],
  },
})
