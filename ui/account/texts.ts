// Texts of the account page.
export const accountTexts = {
  title: '账号',
  subtitle: '资料、模型通道、我的模型、下载与水印等本机设置。Key 只写进系统凭据库。',
} as const

/** The workflows' chip while the account has no e-mail address; it opens the account page. */
export const EMAIL_CHIP = '请先验证邮箱 · 去账号'

export const profileTexts = {
  title: '账号',
  avatar: '头像',
  changeAvatar: '更换头像',
  removeAvatar: '移除',
  avatarTooBig: '图片不要超过 8 MB',
  avatarUpdated: '已更新头像',
  avatarRemoved: '已移除头像',
  nickname: '昵称',
  nicknameSaved: '已保存昵称',
  email: '邮箱',
  verified: '已验证',
  unbind: '解绑',
  unbound: '已解绑邮箱',
  reverify: '重新验证',
  expired: '登录已过期，重新验证后才能发反馈和发布模板',
  sendCode: '发送验证码',
  codeSent: '验证码已发送',
  code: '验证码',
  codePlaceholder: '6 位数字',
  verify: '验证并绑定',
  reverified: '已重新验证',
  bound: '邮箱已绑定',
  badEmail: '邮箱格式不对',
  footAvatar: '头像只存在本机，点头像更换。邻座里同事能看见，不会上传。',
  footVerifyFirst: '验证邮箱后才能生成。',
  footRemote: '验证码 10 分钟内有效。',
  footLocal: '本地模式：验证码固定为 482913，服务端上线后改为真实邮件。',
  feedback: '意见与反馈',
  countdown: (n: number) => `${n}s`,
} as const

export const settingsTexts = {
  data: '数据',
  dataDir: '数据目录',
  dataFooter: '出图、历史、草稿都在这个目录。Key 不在这里，在系统凭据库。',
  open: '打开',
  download: '下载',
  downloadFooter: '点「下载」时按这个设置保存图片。固定目录时同名会自动加序号。灯箱里的「另存为」仍会每次询问。',
  saveMode: '保存方式',
  ask: '每次询问',
  folder: '固定目录',
  location: '下载位置',
  noDownloadDir: '未能识别本机下载目录',
  chooseFolder: '选择文件夹',
  shelf: '文件中转站',
  shelfSwitch: '侧边文件中转站',
  shelfFooter: '关掉后，鼠标移到右边缘或拖文件都不会再唤出。已经暂存的内容还在。',
  watermark: '水印设置',
  watermarkSwitch: 'AI生成水印',
  watermarkFooter: '开着时，生成的每张图右下角会带斜四角星和 Lumavesta。关掉则不加。',
  agreement: '用户协议',
  about: '关于',
  version: (v: string) => `版本 ${v}`,
  noVersion: '—',
  localNoUpdate: '本地模式不检查更新',
  checkUpdate: '检查更新',
  checking: '正在检查…',
} as const

export const avatarTexts = {
  unreadable: '无法读取图片',
  cannotDraw: '无法处理图片',
  cannotEncode: '无法生成头像',
  tooLarge: '头像太大',
} as const

/** The letter of an avatar without picture and without a name. */
export const EMPTY_AVATAR_LETTER = '未'
