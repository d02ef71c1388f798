// Texts of the agreement gate, the notices and the update entry.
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
