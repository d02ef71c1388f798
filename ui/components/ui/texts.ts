// Texts of the shared kit.
export const overlayTexts = {
  done: '完成',
} as const

export const confirmTexts = {
  cancel: '取消',
} as const
