// Texts of the shared kit.
export const overlayTexts = {
  done: '完成',
} as const
