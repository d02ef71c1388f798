// Picking one image for a template (cover, example, studio reference): the shell's open
// dialog, then a copy into template-files at once.
import { copyIntoAppData } from '@/files/commands'
import { openFileDialog } from '@/platform/dialogs'
import { TEMPLATE_FILE_LIMIT, mimeOfExtension } from './save'
import { TEMPLATE_FILES_DIR } from './store'
import { saveTexts } from './texts'

export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif']

/** The copy of the chosen image, or null when the user cancelled. */
export async function pickTemplateImage(): Promise<{ path: string; name: string; mimeType: string } | null> {
  const src = await openFileDialog({ filters: [{ name: saveTexts.imageFilter, extensions: IMAGE_EXTENSIONS }] })
  if (!src) return null
  const copy = await copyIntoAppData(src, TEMPLATE_FILES_DIR, TEMPLATE_FILE_LIMIT)
  return { path: copy.path, name: copy.name, mimeType: mimeOfExtension(copy.path) }
}
