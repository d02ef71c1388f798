// Decoding and encoding pictures with the web view's own image decoder and 2-D canvas.

/**
 * Loads an image source (data, blob or asset URL) and waits until it is decoded. With
 * `crossOrigin` the picture is fetched in CORS mode, so a canvas drawn from it stays exportable.
 */
export function loadImage(src: string, crossOrigin?: 'anonymous'): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image()
    img.decoding = 'async'
    if (crossOrigin) img.crossOrigin = crossOrigin
    img.onload = () => {
      // decode() makes sure the pixels are ready before anyone draws them.
      img.decode().then(
        () => resolve(img),
        () => resolve(img),
      )
    }
    img.onerror = () => reject(new Error('decode'))
    img.src = src
  })
}

export interface DecodedImage {
  img: HTMLImageElement
  width: number
  height: number
  /** Frees the object URL behind the picture. */
  release(): void
}

/** Decodes raw bytes as a picture of the given type; rejects when they are no picture. */
export async function decodeImageBytes(bytes: Uint8Array, mime: string): Promise<DecodedImage> {
  const url = URL.createObjectURL(new Blob([bytes.slice().buffer], { type: mime || 'image/png' }))
  try {
    const img = await loadImage(url)
    return { img, ...naturalSize(img), release: () => URL.revokeObjectURL(url) }
  } catch (e) {
    URL.revokeObjectURL(url)
    throw e
  }
}

/** The natural size, or the layout size where the natural one is 0. */
export function naturalSize(img: HTMLImageElement): { width: number; height: number } {
  return { width: img.naturalWidth || img.width, height: img.naturalHeight || img.height }
}

export function newCanvas(width: number, height: number): HTMLCanvasElement {
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  return canvas
}

/** The canvas encoded as bytes of `type`; null when the web view cannot. */
export function canvasBytes(canvas: HTMLCanvasElement, type: string, quality?: number): Promise<Uint8Array | null> {
  return new Promise((resolve) => {
    try {
      canvas.toBlob(
        (blob) => {
          if (!blob) return resolve(null)
          blob.arrayBuffer().then(
            (buf) => resolve(new Uint8Array(buf)),
            () => resolve(null),
          )
        },
        type,
        quality,
      )
    } catch {
      resolve(null)
    }
  })
}
