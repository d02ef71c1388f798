// Every generated image passes through here on its way to disk: the AI mark is drawn
// when the user has it on, and the picture becomes a new file in outputs.
import { loadAppearance } from '@/platform/appearance'
import { extensionOfMime } from '@/models/sizing'
import { mimeFromUrl, sniffImageMime } from '@/models/image-reply'
import { deleteAppDataFile, downloadToLocal, readAppDataFile, saveLocalFile } from './commands'
import { saverTexts } from './texts'
import { watermarkImage } from './watermark'

export interface SavedImage {
  /** What the page can show at once: a data URL of the stored bytes, or the remote URL. */
  preview: string
  path: string
  mimeType: string
}

/** A result as the saver takes it: an adapter's ImageResult, whose MIME type may also be missing. */
export interface SaverInput {
  b64?: string
  url?: string
  mimeType?: string
}

let nameCounter = 0
let watermarkOn: boolean | undefined

/** The account page sets the switch as soon as the user flips it. */
export function setAiWatermarkEnabled(on: boolean): void {
  watermarkOn = on
}

/** gen-{ms}-{n}.{ext}; the counter is raised before each name and never reset. */
export function makeGeneratedFileName(ext: string): string {
  nameCounter += 1
  return `gen-${Date.now()}-${nameCounter}.${ext}`
}

async function watermarkSwitch(): Promise<boolean> {
  if (watermarkOn === undefined) watermarkOn = (await loadAppearance()).aiWatermark
  return watermarkOn
}

/** The result as base64; a URL result is fetched through a temporary file in outputs. */
export async function resultToBase64(result: SaverInput): Promise<{ b64: string; mimeType: string }> {
  const mimeType = result.mimeType || 'image/png'
  if (result.b64) return { b64: result.b64, mimeType }
  if (!result.url) throw saverTexts.noImage
  const temp = await downloadToLocal(result.url, `wm-${Date.now()}.bin`)
  try {
    return { b64: await readAppDataFile(temp), mimeType }
  } finally {
    await deleteAppDataFile(temp).catch(() => {})
  }
}

/** The result with the mark drawn in; unchanged when the mark is off or cannot be drawn. Never throws. */
export async function applyAiWatermark(result: SaverInput): Promise<SaverInput> {
  try {
    if (!(await watermarkSwitch())) return result
    const { b64, mimeType } = await resultToBase64(result)
    return await watermarkImage(b64, mimeType)
  } catch {
    return result
  }
}

export async function saveGeneratedImage(input: SaverInput): Promise<SavedImage> {
  // The name is made before any waiting, so saves side by side never share a number.
  const given = input.mimeType || (input.b64 ? sniffImageMime(input.b64) : undefined) || 'image/png'
  let fileName = makeGeneratedFileName(extensionOfMime(given))
  const result = await applyAiWatermark(input)
  const mime = result.mimeType || (result.b64 ? sniffImageMime(result.b64) : undefined) || 'image/png'
  if (mime !== given) fileName = fileName.replace(/\.[^.]+$/, `.${extensionOfMime(mime)}`)
  if (result.b64) {
    const path = await saveLocalFile({ suggestedName: fileName, contentsBase64: result.b64, subdirectory: 'outputs' })
    return { preview: `data:${mime};base64,${result.b64}`, path, mimeType: mime }
  }
  if (result.url) {
    const path = await downloadToLocal(result.url, fileName)
    return { preview: result.url, path, mimeType: mimeFromUrl(path) ?? mime }
  }
  throw saverTexts.noImage
}
