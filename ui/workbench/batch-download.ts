// "全部下载" of the studio and the grid: the images go to the batch folder, and the user
// learns how many arrived and, when some did not, why.
import { toastError, toastSuccess } from '@/components/ui/toast'
import { saveImagesToFolder, type ImageRef } from '@/files/export'
import { errorText } from '@/platform/error-text'
import { downloadTexts } from './texts'

export async function downloadAllImages(images: readonly (ImageRef & { fileName?: string })[]): Promise<void> {
  try {
    const result = await saveImagesToFolder(images)
    if (!result) return
    if (result.failed === 0) toastSuccess(downloadTexts.saved(result.saved))
    else toastError(downloadTexts.partly(result.saved, result.failed, errorText(result.firstError)))
  } catch (e) {
    toastError(errorText(e))
  }
}
