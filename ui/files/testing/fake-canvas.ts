// Stands in for the canvas engine's picture helpers in unit tests, where the web view's
// decoder and canvas are missing: pictures are sizes registered by path, every drawing
// call is logged, and the encoder answers a byte count the test decides. Use with
//   vi.mock('@/files/canvas2d', () => import('@/files/testing/fake-canvas'))
export interface DrawCall {
  op: string
  args: unknown[]
  fillStyle: string
  font: string
  canvas: { width: number; height: number }
}

/** One export: the canvas size, the type and the quality asked for. */
export interface Encoding {
  width: number
  height: number
  type: string
  quality: number | undefined
}

const pictures = new Map<string, { naturalWidth: number; naturalHeight: number; width: number; height: number }>()
export const drawLog: DrawCall[] = []
export const encodings: Encoding[] = []
let encoder: (e: Encoding) => number | null = () => 1000
let canvasAvailable = true

export function resetFakeCanvas(): void {
  pictures.clear()
  drawLog.length = 0
  encodings.length = 0
  encoder = () => 1000
  canvasAvailable = true
}

/** A decodable picture at `path`; a 0 natural size falls back to the element's size. */
export function addPicture(path: string, width: number, height: number, natural = true): void {
  pictures.set(path, natural ? { naturalWidth: width, naturalHeight: height, width, height } : { naturalWidth: 0, naturalHeight: 0, width, height })
}

/** The byte count of each export; null makes the export fail. */
export function setEncoder(fn: (e: Encoding) => number | null): void {
  encoder = fn
}

export function setCanvasAvailable(on: boolean): void {
  canvasAvailable = on
}

export async function loadLocalImage(path: string): Promise<HTMLImageElement> {
  const p = pictures.get(path)
  if (!p) throw '图片加载失败'
  return { ...p } as unknown as HTMLImageElement
}

export function createCanvas2d(width: number, height: number) {
  if (!canvasAvailable) throw '画布不可用'
  const canvas = {
    width: Math.max(1, Math.round(width)),
    height: Math.max(1, Math.round(height)),
    toBlob(cb: (b: Blob | null) => void, type: string, quality?: number) {
      const e = { width: canvas.width, height: canvas.height, type, quality }
      encodings.push(e)
      const n = encoder(e)
      cb(n === null ? null : new Blob([new Uint8Array(n)], { type }))
    },
  }
  const state = { fillStyle: '', font: '', textAlign: '', textBaseline: '' }
  const record = (op: string) => (...args: unknown[]) => {
    drawLog.push({ op, args, fillStyle: state.fillStyle, font: state.font, canvas: { width: canvas.width, height: canvas.height } })
  }
  const ctx = Object.assign(state, { fillRect: record('fillRect'), drawImage: record('drawImage'), fillText: record('fillText') })
  return { canvas: canvas as unknown as HTMLCanvasElement, ctx: ctx as unknown as CanvasRenderingContext2D }
}
