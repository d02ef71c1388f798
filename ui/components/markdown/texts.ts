export const markdownTexts = {
  copy: '复制',
  copied: '已复制',
} as const
