// Every text the frame shows, in one place. Each feature keeps its own texts.ts beside
// its components the same way; components never inline a visible text.
export const CHANNEL_LABEL = 'beta'

export const frameTexts = {
  home: '首页',
  minimize: '最小化',
  maximize: '最大化',
  restore: '还原',
  close: '关闭',
  themeToLight: '浅色',
  themeToDark: '深色',
  collapse: '收起',
  collapseLabel: '收起菜单',
  expand: '展开',
  expandLabel: '展开菜单',
  reveal: '显示菜单',
} as const

const doorName = (door: 'window' | 'tab') => (door === 'window' ? '窗口' : '标签页')

/** When a newer page (a browser tab or the window) has taken over: `own` is this page's door, `other` the newer one's. */
export const doorTexts = {
  title: (other: 'window' | 'tab') => `已在另一个${doorName(other)}打开`,
  saved: (own: 'window' | 'tab') => `这个${doorName(own)}已保存好并停止写入，以免两边互相覆盖。`,
  again: '要在这里继续，重新载入本页。',
  writing: (own: 'window' | 'tab') => `这个${doorName(own)}正在保存，保存好后停止写入，以免两边互相覆盖。`,
  draftKept: '图片编辑器里还没保存的改动已留作草稿，接着用的页面会把它再打开。',
  draftLost: (own: 'window' | 'tab') =>
    `这个${doorName(own)}已停止写入，以免两边互相覆盖；其余内容已保存好，但图片编辑器里的改动没能留下，重新载入会丢掉它。`,
  reload: (own: 'window' | 'tab') => `在此${doorName(own)}继续`,
} as const

/** Things dragged in from other applications that are no files to read, by the door's reason. */
export const fileDragTexts = {
  folder: (name: string) => `「${name}」是文件夹，请拖入其中的文件`,
  special: (name: string) => `「${name}」不是普通文件，不能拖入`,
  missing: (name: string) => `找不到「${name}」，它可能已被移走或是失效的链接`,
} as const

/** The generate page's head. */
export const generateTexts = {
  title: '生图',
  subtitle: '常规出图、多维表批量出图和画布流',
} as const

/** After the window loaded the page again because the page's process had ended. */
export const reopenTexts = {
  notice: '页面意外停止，已按保存的内容重新打开',
} as const
