// Which tab the generate page shows: the start mode given by the frame wins, else the
// stored generateMode; a change after mount is saved (load, merge, save, errors ignored).
import { GENERATE_MODES, loadAppearance, updateAppearance, type GenerateMode } from '@/platform/appearance'

export const isGenerateMode = (v: unknown): v is GenerateMode => GENERATE_MODES.some((m) => m.id === v)

/** The mode at mount. */
export async function initialGenerateMode(startMode: unknown): Promise<GenerateMode> {
  if (isGenerateMode(startMode)) return startMode
  return (await loadAppearance()).generateMode
}

export function saveGenerateMode(mode: GenerateMode): Promise<void> {
  return updateAppearance({ generateMode: mode }).then(
    () => {},
    () => {},
  )
}
