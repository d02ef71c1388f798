// Texts of the agreement gate, the notices, the update entry and the account client.
export const agreementTexts = {
  fallbackTitle: 'Lumavesta 用户协议',
  kicker: '协议已更新',
  subtitleUpdate: '请阅读更新后的内容，同意后继续使用',
  subtitleFirst: '请阅读并同意后开始使用',
  loading: '正在获取用户协议…',
  offline: '未能连接服务器，显示的是软件内置版本',
  consent: '我已阅读并同意以上协议内容',
  decline: '不同意并退出',
  accept: '同意并继续',
  close: '关闭',
} as const

export const noticeTexts = {
  title: '通知',
  unread: '通知，有未读',
  empty: '还没有通知',
  back: '返回',
  gotIt: '知道了',
  copyFailed: '复制失败',
  kindUpdate: '更新',
  kindNotice: '通知',
} as const

export const updateTexts = {
  entry: '更新',
  downloading: '正在下载更新',
  ready: '更新已下载',
  failed: '更新失败',
} as const

export const feedbackTexts = {
  title: '反馈',
  unread: '反馈，有未读',
  compose: '写一条',
  back: '返回',
  failed: '暂时发不出去，稍后再试',
  untitled: '未命名反馈',
  localMode: '本地模式不能发反馈',
  expiredTitle: '请重新验证邮箱',
  expiredText: '登录已过期，到「账号」重新验证一次就能继续提交。',
  expiredButton: '去账号重新验证',
  noEmailTitle: '请先到「账号」验证邮箱',
  noEmailText: '验证后才能提交需求和问题。',
  noEmailButton: '去账号验证邮箱',
  empty: '还没有反馈',
  emptyText: '需求或问题都可以写',
  kindLabel: '种类',
  kindFeature: '需求',
  kindBug: '问题',
  statusOpen: '待回复',
  statusReplied: '已回复',
  statusClosed: '已关闭',
  titlePlaceholder: '一句话（可不填）',
  bodyPlaceholder: '请尽量写清发生了什么、期望是什么',
  replyPlaceholder: '继续补充',
  send: '发送',
  remove: '删除',
  addImage: '添加图片',
  me: '我',
  service: 'Lumavesta',
  closed: '已经关闭，如需继续请新开一条',
  tooMany: '最多 4 张图',
  tooLarge: '单张图片不能超过 4MB',
  badType: '只支持 JPG、PNG 或 WebP',
} as const

/** The generation gate's refusal while the account has no e-mail address. */
export const VERIFY_EMAIL_FIRST = '请先到「账号」验证邮箱'
