// Every text of the file and media helpers, the image views, the editor host and
// the history page.
export const exportTexts = {
  unreadable: '读不到这张图',
  badDataUrl: '无法读取这张预览图',
  previewUnreadable: '读不到这张预览图',
  undecodable: '预览图无法解码',
  noCanvas: '无法处理这张图',
  encodeFailed: '无法导出图片',
  noClipboard: '当前环境不能复制图片',
  imageFilter: '图片',
  externalText: '文本',
  defaultImageName: 'image.png',
} as const

export const saverTexts = {
  noImage: '出图结果既没有 base64 也没有 URL',
  watermarkUnreadable: '水印读图失败',
  noCanvas: '画布不可用',
} as const

export const viewerTexts = {
  toolbar: '图片预览工具',
  rotateLeft: '向左旋转',
  rotateRight: '向右旋转',
  zoomOut: '缩小',
  zoomIn: '放大',
  copy: '复制',
  saveAs: '另存为',
  edit: '编辑',
  close: '关闭',
  viewer: '图片预览',
  copied: '复制成功',
  copyFailed: '复制失败',
  saved: '已保存',
  saveFailed: '保存失败',
  image: '图片',
} as const

export const detailTexts = {
  title: '图片详情',
  edit: '编辑',
  editTitle: '编辑这张图',
  download: '下载',
  downloadTitle: '下载这张图',
  compare: '比对',
  compareInput: '对照输入图',
  compareOutput: '和生成图并排看',
  noInputs: '还没有可比对的输入图',
  noOutputs: '还没有可比对的生成图',
  roleInput: '输入',
  roleOutput: '生成',
  caption: '说明',
  openImage: '查看大图',
} as const

/** "切换{}图 {}": the role's word and the number from 1. */
export function switchCompareLabel(roleWord: string, n: number): string {
  return `切换${roleWord}图 ${n}`
}

export const editorTexts = {
  opening: '正在打开编辑器…',
  unreadable: '读不到这张图',
  close: '关闭',
  displayName: '图片',
  editor: '图片编辑器',
} as const

export const historyTexts = {
  title: '历史',
  subtitle: '本机最近 200 条生成记录。',
  loading: '正在读取历史',
  loadingDescription: '从本机应用数据目录加载。',
  empty: '还没有历史',
  emptyDescription: '在生成页跑完一次后，结果会记在这里。',
  failed: '读取失败',
  sheetTitle: '历史',
  dragName: '历史图',
  rowSource: '来源',
  rowKind: '类型',
  rowTime: '时间',
  none: '—',
  defaultFileName: 'image.png',
} as const

export const HISTORY_KIND_LABELS: Readonly<Record<string, string>> = { image: '生图', text: '生文' }
export const HISTORY_KIND_OTHER = '工作流'

export const HISTORY_SOURCE_LABELS: Readonly<Record<string, string>> = {
  grid: '多维表',
  canvas: '画布流',
  chat: '对话',
  studio: '常规',
  template: '模板',
}

export const shelfTexts = {
  title: '中转站',
  label: '文件中转站',
  fileRow: '文件',
  full: '这一叠满了（20）',
  textTooLong: '文本太长',
  noFile: '没有可拷的文件',
  clipboardFailed: '读剪贴板失败',
  guide: '可放图、视频、文字',
  guideHint: '悬停时 Ctrl+V 也能贴',
  clear: '清空',
  remove: '删除',
  textName: '文本',
  pasteName: '截图.png',
  textGlyph: 'T',
} as const

/** The accessible name of the n-th stack, from 1. */
export function shelfStackLabel(n: number): string {
  return `第 ${n} 叠`
}

/** "不支持「{}」" */
export function shelfUnsupported(name: string): string {
  return `不支持「${name}」`
}

/** "「{}」超过 {}MB" */
export function shelfTooBig(name: string, mb: number): string {
  return `「${name}」超过 ${mb}MB`
}

/** "读不了「{}」" */
export function shelfUnreadable(name: string): string {
  return `读不了「${name}」`
}

/** "超过 {}MB" (a pasted image) */
export function shelfPasteTooBig(mb: number): string {
  return `超过 ${mb}MB`
}

/** Drawing a local picture (the canvas engine, the robots' images). */
export const canvas2dTexts = {
  noCanvas: '画布不可用',
  imageUnloadable: '图片加载失败',
} as const
