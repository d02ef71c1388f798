// Images for the run view's answers: picked or pasted files saved under a name of their
// own into template-inputs, media dragged in from the app copied there.
import { copyIntoAppData, saveUniqueLocalFile } from '@/files/commands'
import { lastSegment, maxFileBytes } from '@/files/media'
import { readBlobDataUrl, splitDataUrl } from '@/files/upload'
import { errorText } from '@/platform/error-text'
import { TEMPLATE_INPUTS_DIR } from './store'
import { inputTexts } from './texts'
import type { AnswerImage } from './types'

/** One picked or pasted file saved; two files of one name keep two copies. */
export async function saveAnswerFile(file: Blob & { name?: string; type: string }): Promise<AnswerImage> {
  let url: string
  try {
    url = await readBlobDataUrl(file)
  } catch {
    throw new Error(inputTexts.readFailed)
  }
  const { mime, base64 } = splitDataUrl(url)
  const path = await saveUniqueLocalFile({ name: file.name || 'image.png', contentsBase64: base64, subdirectory: TEMPLATE_INPUTS_DIR })
  return { path, name: file.name || lastSegment(path), mimeType: file.type || mime }
}

export async function copyAnswerImage(drag: { path: string; name?: string; mimeType?: string }): Promise<AnswerImage> {
  const copy = await copyIntoAppData(drag.path, TEMPLATE_INPUTS_DIR, maxFileBytes)
  return { path: copy.path, name: drag.name || copy.name, mimeType: drag.mimeType || '' }
}

/**
 * Saves every file; a failure shows its text through `onError` (else "图片保存失败")
 * and the other files are still added.
 */
export async function saveAnswerFiles(files: readonly (Blob & { name?: string; type: string })[], onError: (text: string) => void): Promise<AnswerImage[]> {
  const out: AnswerImage[] = []
  for (const f of files) {
    try {
      out.push(await saveAnswerFile(f))
    } catch (e) {
      onError(errorText(e) || inputTexts.saveFailed)
    }
  }
  return out
}

/** `list` plus `added`, cut to `limit` keeping the first ones. */
export function addImages(list: readonly AnswerImage[], added: readonly AnswerImage[], limit: number): AnswerImage[] {
  return [...list, ...added].slice(0, limit)
}
