// Texts of the platform layer: the product's name and version, and the page's own
// prompts for the doors without native dialogs.
export const PRODUCT_NAME = 'Lumavesta'
export const DEFAULT_VERSION = '0.1.4'

/** "v" and the version without a leading v, trimmed; nothing when empty. */
export function versionLabel(version: string): string {
  const v = version.trim().replace(/^[vV]/, '').trim()
  return v === '' ? '' : `v${v}`
}

/** The page's own save, folder and open prompt, shown where the door has no native dialog. */
export const dialogTexts = {
  saveTitle: '保存到本机',
  folderTitle: '选择文件夹',
  openTitle: '打开文件',
  pathLabel: '完整路径',
  saveHint: '浏览器里打不开系统的保存窗口，请填写本机上文件的完整路径。',
  folderHint: '浏览器里打不开系统的文件夹窗口，请填写本机上文件夹的完整路径。',
  openHint: '浏览器里打不开系统的文件窗口，请填写本机上文件的完整路径。',
  cancel: '取消',
  save: '保存',
  choose: '选择',
  replace: '替换',
  notAbsolute: '请填写以 / 开头的完整路径',
  isFolder: '这是一个文件夹，请在后面写上文件名',
  notAFile: '这个位置不能保存文件',
  noParent: '所在的文件夹不存在',
  noFolder: '文件夹不存在',
  noFile: '文件不存在',
  filesTitle: '选择文件',
  filesHint: '浏览器里打不开系统的文件窗口，请填写本机上文件的完整路径，一行一个。',
  exists: '已有同名文件，点「替换」会覆盖它',
  noClipboard: '当前环境不能复制图片',
  clipboardRefused: '浏览器没有允许写入剪贴板',
} as const
