// The logo is the window icon itself, shipped once at the page's root as a 512 px
// picture. The page shows it at 20 and 36 px, so it is drawn down once per shown
// size: an <img> of the file would hold the whole picture decoded (1 MiB) for as
// long as the page lives.
import { ref } from 'vue'

export const LOGO_FILE = '/icon-512.png'

/** The screen's pixels per CSS pixel, kept current when the window moves to another screen. */
export const pixelRatio = ref(1)
function followRatio(): void {
  pixelRatio.value = window.devicePixelRatio || 1
  window.matchMedia(`(resolution: ${pixelRatio.value}dppx)`).addEventListener('change', followRatio, { once: true })
}
if (typeof window !== 'undefined' && typeof window.matchMedia === 'function') followRatio()

const drawn = new Map<number, Promise<string>>()

/** A URL of the logo drawn at px × px; the file itself when it cannot be drawn. */
export function logoAt(px: number): Promise<string> {
  let url = drawn.get(px)
  if (!url) {
    url = drawDown(px).catch(() => LOGO_FILE)
    drawn.set(px, url)
  }
  return url
}

async function drawDown(px: number): Promise<string> {
  const res = await fetch(LOGO_FILE)
  if (!res.ok) throw new Error(`${LOGO_FILE}: ${res.status}`)
  const whole = await createImageBitmap(await res.blob())
  const canvas = document.createElement('canvas')
  const ctx = canvas.getContext('2d')
  let pixels: ImageData
  try {
    if (!ctx) throw new Error('no 2d context')
    canvas.width = whole.width
    canvas.height = whole.height
    ctx.drawImage(whole, 0, 0)
    pixels = ctx.getImageData(0, 0, whole.width, whole.height)
  } finally {
    whole.close()
  }
  // A canvas draws a picture down by sampling, which drops the sparkle's thin rays at
  // these sizes; the mean of the pixels each one covers keeps them, as an <img> does.
  canvas.width = px
  canvas.height = px
  ctx.putImageData(new ImageData(areaMean(pixels, px), px, px), 0, 0)
  const blob = await new Promise<Blob | null>((ok) => canvas.toBlob(ok))
  if (!blob) throw new Error('the logo did not encode')
  return URL.createObjectURL(blob)
}

/** The RGBA pixels of a picture drawn down to side × side, each the mean of the area of the picture it covers. */
export function areaMean(src: Pick<ImageData, 'width' | 'height' | 'data'>, side: number): Uint8ClampedArray<ArrayBuffer> {
  const { width, height, data } = src
  // Colours weighted by their opacity, so that transparent pixels lend no colour.
  const rows = new Float64Array(side * height * 4)
  const cols = spans(width, side)
  for (let y = 0; y < height; y++) {
    for (let o = 0; o < side; o++) {
      const out = (y * side + o) * 4
      for (const [x, w] of cols[o]) {
        const i = (y * width + x) * 4
        const a = (data[i + 3] / 255) * w
        rows[out] += data[i] * a
        rows[out + 1] += data[i + 1] * a
        rows[out + 2] += data[i + 2] * a
        rows[out + 3] += data[i + 3] * w
      }
    }
  }
  const result = new Uint8ClampedArray(side * side * 4)
  const lines = spans(height, side)
  for (let o = 0; o < side; o++) {
    for (let x = 0; x < side; x++) {
      const sum = [0, 0, 0, 0]
      for (const [y, w] of lines[o]) for (let k = 0; k < 4; k++) sum[k] += rows[(y * side + x) * 4 + k] * w
      const i = (o * side + x) * 4
      const alpha = sum[3] / 255
      for (let k = 0; k < 3; k++) result[i + k] = alpha > 0 ? Math.round(sum[k] / alpha) : 0
      result[i + 3] = Math.round(sum[3])
    }
  }
  return result
}

/** For each of `n` output cells over `size` input cells: the input cells it covers, each with its share of the cell. */
function spans(size: number, n: number): [number, number][][] {
  const step = size / n
  return Array.from({ length: n }, (_, o) => {
    const from = o * step
    const to = from + step
    const cover: [number, number][] = []
    for (let i = Math.floor(from); i < Math.min(size, Math.ceil(to)); i++) {
      cover.push([i, (Math.min(to, i + 1) - Math.max(from, i)) / step])
    }
    return cover
  })
}
