// Texts of the nearby views.
export const avatarTexts = {
  unreadable: '无法读取图片',
  cannotDraw: '无法处理图片',
  cannotEncode: '无法生成头像',
  tooLarge: '头像太大',
} as const

/** The letter of an avatar without picture and without a name. */
export const EMPTY_AVATAR_LETTER = '未'
