// Texts of the canvas engine.
export const engineTexts = {
  noCanvas: '画布不可用',
  imageUnloadable: '图片加载失败',
} as const
