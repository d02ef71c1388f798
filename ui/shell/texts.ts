// Every text the frame shows, in one place. Each feature keeps its own texts.ts beside
// its components the same way; components never inline a visible text.
export const PRODUCT_NAME = 'Lumavesta'
export const CHANNEL_LABEL = 'beta'
export const DEFAULT_VERSION = '0.1.4'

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

/** "v" and the version without a leading v, trimmed; nothing when empty. */
export function versionLabel(version: string): string {
  const v = version.trim().replace(/^[vV]/, '').trim()
  return v === '' ? '' : `v${v}`
}
