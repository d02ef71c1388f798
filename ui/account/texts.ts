// Texts of the account page.
export const accountTexts = {
  title: '账号',
  subtitle: '资料、模型通道、我的模型与本机设置。Key 只写进系统凭据库。',
} as const
