// Every text of the library page, its tree and entry views, import and drops.
export const libraryTexts = {
  title: '素材',
  subtitle: '磁盘上的文件夹。拖到别处会另拷一份，这里的原件还在。',
  rootLabel: '素材',

  search: '搜索',
  searchPrefix: '搜索 ',
  searchFieldPrefix: '搜索文件名 ',
  clear: '清除',
  favoritesOnly: '只看收藏',
  newFolder: '新建文件夹',
  import: '导入',
  reveal: '在文件夹中显示',
  chooseRoot: '选择位置',
  configureRoot: '配置位置',
  defaultRoot: '默认位置',
  viewGroup: '展示方式',
  viewList: '列表',
  viewGrid: '缩略图',
  tileSize: '缩略图大小',
  close: '关闭',
  cancel: '取消',

  loading: '正在读取素材',
  loadingDescription: '从本机文件夹列出这一层。',
  failed: '读取失败',
  failedDescription: '稍后再试',
  setup: '选择素材存放位置',
  setupDescription: '以后导入和整理的文件都会放在这个文件夹里。选好后可以随时更换。',
  missing: '素材库位置不存在',
  missingDescription: '请更换位置',

  treeSearch: '搜索文件夹',
  treeSearching: '正在找…',
  treeNoFavorites: '还没有收藏的文件夹',
  treeNoMatch: '没有这个文件夹',
  expand: '展开',
  collapse: '折叠',

  breadcrumbs: '当前位置',
  truncated: '只显示前 500 条',
  emptyRoot: '还没有素材',
  emptyRootDescription: '在这里建文件夹，或把文件拖进来',
  emptyFolder: '这个文件夹是空的',
  emptyFolderDescription: '把文件拖进来，或新建文件夹',
  noFavorites: '还没有收藏',
  noFavoritesDescription: '点条目上的黄星就能收藏。',
  noMatch: '没有匹配的名字',
  noMatchDescription: '换一个词，或清空搜索。',
  here: '当前文件夹',
  hereEmpty: '当前文件夹没有',
  elsewhere: '其他位置',
  elsewhereEmpty: '其他位置暂无结果',
  showElsewhere: '显示其他位置',

  favorite: '收藏',
  unfavorite: '取消收藏',
  morePrefix: '更多 ',

  rename: '改名',
  moveTo: '移动到…',
  openLocation: '打开所在位置',
  delete: '删除',

  newFolderName: '新建文件夹',
  create: '创建',
  done: '完成',
  moveNote: '选一个文件夹，再点「移动到这里」。',
  moveHere: '移动到这里',
  folderDeleteNote: '文件夹里的内容也会一起删掉。',

  imageTitle: '图片',
  videoTitle: '视频',
  fileTitle: '文件',
  kindRow: '种类',
  timeRow: '时间',

  changeRootTitle: '更换位置',
  pickRootTitle: '选择素材存放位置',

  notDone: '没有完成',
  tooBig: '超过 50MB',
  nothingToCopy: '没有可拷的文件',
  textFileName: '文本.txt',
} as const

export const kindLabels = {
  folder: '文件夹',
  image: '图片',
  video: '视频',
  text: '文本',
  other: '文件',
} as const

/** "会从磁盘删除「{name}」。" */
export function deleteNote(name: string): string {
  return `会从磁盘删除「${name}」。`
}

/** A note of a file that did not come in: its name in corner brackets, then why. */
export function importNote(name: string, why: string): string {
  return `「${name}」${why}`
}

/** "「{name}」超过 50MB": a file skipped before it was read. */
export function skippedNote(name: string): string {
  return importNote(name, libraryTexts.tooBig)
}

/** "正在导入 {index + 1} / {total} · {name}" */
export function importingLine(index: number, total: number, name: string): string {
  return `正在导入 ${index + 1} / ${total} · ${name}`
}
