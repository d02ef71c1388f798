// Every text of the image editor, loaded with the editor's code; the host's few texts
// (shown while it opens) stay with the frame's.
import { editorTexts as hostTexts } from '../texts'

export const editorTexts = {
  ...hostTexts,
  tools: '工具',
  palette: '颜色',
  weight: '粗细',
  stroke: '描边',
  fill: '填充',
  remove: '删除',
  removeTitle: '删除选中（Delete）',
  clear: '清空',
  clearTitle: '清空所有标注',
  customColor: '自定义颜色',
  pickColor: '选择颜色',
  hexColor: '十六进制颜色',
  cropRatios: '裁剪比例',
  cropWidth: '裁剪宽度',
  cropHeight: '裁剪高度',
  cropSizeTitle: '裁剪尺寸（原图像素），回车生效',
  cropReset: '复位',
  cropDone: '完成',
  exportSize: '导出 ',
  save: '保存',
  overwrite: '覆盖原图',
  toShelf: '另存到中转站',
  toFile: '另存到本机…',
  overwritten: '已覆盖原图',
  shelved: '已放进中转站',
  saved: '已保存',
  failed: '出错了',
  notReady: '画布还没准备好',
  shelfDisabled: '请先到「账号」打开侧边文件中转站',
  shelfFull: '中转站满了，先清理一下',
  noFile: '这张图没有本机文件，只能另存',
  notOverwritable: '这种格式不能覆盖，只能另存',
  notOriginal: '没读到原文件，只能另存',
  discardTitle: '放弃这次编辑？',
  discardText: '画过、移过、裁过的内容都不会留下。',
  keepEditing: '继续编辑',
  discard: '放弃',
  editedInfix: '-编辑-',
} as const

export const EDITOR_TOOL_LABELS = {
  select: '选择',
  pen: '画笔',
  rect: '方形',
  circle: '圆形',
  arrow: '箭头',
  text: '文字',
  erase: '擦除',
  crop: '裁剪',
} as const

/** The palette's colour names, in the palette's order. */
export const EDITOR_PALETTE_NAMES = ['红', '橙', '黄', '绿', '蓝', '紫', '黑', '白'] as const

/** The weight's three named levels: thin, medium, thick. */
export const EDITOR_WEIGHT_NAMES = ['细', '中', '粗'] as const

export const EDITOR_FREE_RATIO = '自由'

/** "导出的不是 {}，没有保存" with the format's extension in capitals. */
export function editorWrongExport(ext: string): string {
  return `导出的不是 ${ext.toUpperCase()}，没有保存`
}

/** The weight slider's spoken value between levels: "粗细 {}" with the weight in percent. */
export function editorWeightSpoken(percent: number): string {
  return `粗细 ${percent}%`
}

/** "{} × {}" */
export function editorSize(width: number, height: number): string {
  return `${width} × ${height}`
}
