import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { fileURLToPath, URL } from 'node:url'

// The build is embedded into the executable; paths stay relative to the page's
// own origin (custom scheme in the window, loopback HTTP in `serve`).
// Every web view the app runs in reads WOFF2; the WOFF fallbacks of the bundled
// font would only add megabytes to the executable.
function woff2Only(): Plugin {
  return {
    name: 'lumavesta-woff2-only',
    enforce: 'pre',
    transform(code, id) {
      if (!/@fontsource\/.*\.css$/.test(id)) return null
      return code.replace(/,\s*url\([^)]*\.woff\) format\('woff'\)/g, '')
    },
  }
}

export default defineConfig({
  base: '/',
  plugins: [woff2Only(), vue(), tailwindcss()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('.', import.meta.url)) },
  },
  build: {
    target: 'es2022',
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
  },
})
