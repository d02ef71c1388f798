// Test-only entry for the workbench tests: the bridge, test pictures, and a pixel
// comparison of two pictures inside a box.
import { invoke } from '@/platform/bridge'
import { canvasOf, makeImage } from './pictures'

/** How many pixels differ between two same-sized pictures inside [x0, x1) × [y0, y1). */
async function pixelsDiffering(a: string, b: string, mime: string, box: [number, number, number, number]): Promise<number> {
  const [x0, y0, x1, y1] = box
  const [ca, cb] = await Promise.all([canvasOf(a, mime), canvasOf(b, mime)])
  const da = ca.getImageData(x0, y0, x1 - x0, y1 - y0).data
  const db = cb.getImageData(x0, y0, x1 - x0, y1 - y0).data
  let n = 0
  for (let i = 0; i < da.length; i += 4) {
    if (da[i] !== db[i] || da[i + 1] !== db[i + 1] || da[i + 2] !== db[i + 2]) n++
  }
  return n
}

const api = { invoke, makeImage, pixelsDiffering }
export type WorkbenchE2e = typeof api

declare global {
  interface Window {
    __wb: WorkbenchE2e
  }
}

window.__wb = api
