// How the editor fits the picture to its stage. The surface shows the picture scaled
// by the fit, while marks and exports work in the picture's own pixels.

/** The smallest stage the fit assumes, so a tiny window still shows something. */
export const MIN_STAGE = 160

/** The scale that fits the whole picture into the stage's inner size. */
export function editorFitScale(stageWidth: number, stageHeight: number, width: number, height: number): number {
  if (width <= 0 || height <= 0) return 1
  return Math.min(Math.max(MIN_STAGE, stageWidth) / width, Math.max(MIN_STAGE, stageHeight) / height)
}

/** The drawing surface: the picture's size times the scale, rounded, at least 1 px. */
export function surfaceSize(width: number, height: number, scale: number): { width: number; height: number } {
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) }
}
