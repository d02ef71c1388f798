export const markdownTexts = {
  copy: '复制',
} as const
