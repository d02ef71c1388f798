// Texts of the account page and the account client.
export const accountTexts = {
  title: '账号',
  subtitle: '资料、模型通道、我的模型与本机设置。Key 只写进系统凭据库。',
} as const

/** The generation gate's refusal while the account has no e-mail address. */
export const VERIFY_EMAIL_FIRST = '请先到「账号」验证邮箱'
