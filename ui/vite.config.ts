import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { posix } from 'node:path'
import { fileURLToPath, URL } from 'node:url'
import { coalesceFontRanges, moveLessUsedSlices } from './styles/font-ranges.ts'

// The build is embedded into the executable; paths stay relative to the page's
// own origin (custom scheme in the window, loopback HTTP in `serve`).

// WebKit leaves a loading page unpainted until the document has finished parsing, and
// a deferred module script (Vite's default entry) holds the parse open until it has
// loaded and run. An async entry lets index.html's boot overlay paint meanwhile.
function asyncEntry(): Plugin {
  return {
    name: 'lumavesta-async-entry',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler: (html) => html.replace(/<script type="module" crossorigin/, '<script type="module" async crossorigin'),
    },
  }
}

// The typeface's slices as shipped, with fewer unicode-range pieces and the less used
// ones in families of their own (styles/font-ranges.ts).
function fewerFontRanges(): Plugin {
  return {
    name: 'lumavesta-font-ranges',
    enforce: 'pre',
    transform: (code, id) => (/\/@fontsource[^/]*\/[^/]+\/[^/]*\.css$/.test(id) ? moveLessUsedSlices(coalesceFontRanges(code)) : null),
  }
}

// The image editor's code is preloaded without being run (files/editor-state.ts): its
// marker there becomes the path from that chunk to the editor's own, hash placeholder and
// all, so the editor's hash is part of the hash of the chunk that names it.
function editorChunkPath(): Plugin {
  const marker = '__LUMAVESTA_EDITOR_CHUNK__'
  let written = false
  return {
    name: 'lumavesta-editor-chunk',
    apply: 'build',
    renderChunk(code, chunk, _options, meta) {
      if (!code.includes(marker)) return null
      const editor = Object.values(meta.chunks).find((c) => c.facadeModuleId?.endsWith('/files/editor/ImageEditor.vue'))
      if (!editor) this.error('the image editor has no chunk of its own')
      const path = posix.relative(posix.dirname(chunk.fileName), editor.fileName)
      written = true
      return { code: code.replaceAll(marker, path.startsWith('../') ? path : `./${path}`), map: null }
    },
    generateBundle() {
      if (!written) this.error("no chunk holds the image editor preload's marker")
    },
  }
}

export default defineConfig({
  base: '/',
  plugins: [vue(), tailwindcss(), asyncEntry(), fewerFontRanges(), editorChunkPath()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('.', import.meta.url)) },
  },
  build: {
    target: 'es2022',
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
  },
})
