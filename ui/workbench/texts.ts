// The texts of the studio and the grid.
export const pickerTexts = {
  choose: '选择模型',
  noModels: '「我的模型」里还没有生图模型',
  noModelsHint: '到「账号 › 我的模型」加入生图模型',
  noRefs: '不支持参考图',
  needsRefs: '需要参考图',
} as const

export const studioTexts = {
  promptLabel: '提示词',
  promptPlaceholder: '描述你想要的画面，可以把文字拖到这里',
  modeText: '文生图',
  modeReference: '参考图',
  refsLabel: '参考图',
  refsHint: '最多 3 张，可从历史、素材或文件中转站拖进来',
  addRef: '添加',
  removeRef: '去掉这张参考图',
  model: '模型',
  style: '风格',
  noStyle: '不用风格',
  brandKit: '品牌',
  noBrandKit: '不用品牌',
  aspect: '比例',
  resolution: '清晰度',
  quality: '质量',
  count: '张数',
  savedPrompts: '常用提示词',
  generate: '生成',
  generateCount: (n: number) => `生成 ${n} 张`,
  queued: (n: number) => `已加入队列：${n} 张`,
  results: '结果',
  noResults: '还没有结果',
  noResultsHint: '写好提示词，选个模型，点「生成」',
  download: '下载',
  saved: '已保存',
  copy: '复制',
  copied: '已复制到剪贴板',
  delete: '删除',
  saveTemplate: '存为模板',
  running: '生成中…',
  waiting: '排队中…',
  failed: '失败',
  cancel: '取消',
  dismiss: '关闭',
  detailTitle: '常规出图',
  rowPrompt: '提示词',
  rowModel: '模型',
  rowSize: '尺寸',
  rowStyle: '风格',
  rowBrand: '品牌备注',
  refsTooMany: '最多 3 张参考图',
  refNotImage: (name: string) => `「${name}」不是图片`,
  refTooBig: (name: string, mb: number) => `「${name}」超过 ${mb} MB`,
  untitled: '常规',
} as const

/** The value of a select's "none" option: the select kit takes no empty value. */
export const NONE = '-'

/** The batch download of the studio's results and the grid's output images. */
export const downloadTexts = {
  all: '全部下载',
  saved: (n: number) => `已保存 ${n} 张`,
  partly: (saved: number, failed: number, why: string) => `已保存 ${saved} 张，${failed} 张没能保存：${why}`,
} as const

export const studioErrors = {
  modelNotListed: '模型不在清单里',
  noPrompt: '先写提示词',
  noRefs: '先加参考图',
} as const

export function relativeText(kind: 'now' | 'minutes' | 'hours' | 'yesterday', n = 0): string {
  if (kind === 'now') return '刚刚'
  if (kind === 'minutes') return `${n} 分钟前`
  if (kind === 'hours') return `${n} 小时前`
  return '昨天'
}

export const gridTexts = {
  addGroup: '新建分组',
  addRow: '新建行',
  defaultGroup: '默认分组',
  newGroup: '新分组',
  newRow: (n: number) => `任务 ${n}`,
  rename: '重命名',
  collapse: '收起',
  expand: '展开',
  share: '共享给邻座',
  deleteGroup: '删除分组',
  deleteRow: '删除行',
  copyRow: '复制行',
  run: '运行',
  cancel: '取消',
  empty: '还没有任务',
  emptyHint: '新建一行，在格子里放文字、图片和 AI 模块，点「运行」',
  addModule: '放一个模块',
  clearCell: '清空格子',
  upload: '上传',
  noModel: '选择模型',
  noStyle: '不用风格',
  status: {
    idle: '',
    queued: '排队中',
    running: '运行中',
    succeeded: '已完成',
    failed: '失败',
    cancelled: '已取消',
  } as Record<string, string>,
  fromAlias: (alias: string) => `来自 ${alias} 的副本`,
  rowCopy: (name: string) => `${name} 副本`,
  droppedText: '文本',
  noAiCell: '这一行还没有 AI 模块',
  noPrompt: (cell: number) => `第 ${cell} 格没有可用的提示词`,
  wrongFile: (name: string) => `「${name}」放不进这个格子`,
  tooBig: (name: string, mb: number) => `「${name}」超过 ${mb} MB`,
  unreadable: (name: string) => `读不了「${name}」`,
  cellTitle: (n: number) => `第 ${n} 格`,
  outputTitle: '输出图片',
  textPlaceholder: '输入文字',
  multiPlaceholder: '每行一个，逐行各跑一次',
  saveTemplate: '存为模板',
  storeDamaged: '多维表文件读不出来，已从备份恢复',
  sources: '取自',
  aspect: '比例',
  resolution: '清晰度',
  quality: '质量',
} as const

/** The 13 modules a grid cell may hold, with their names. */
export const GRID_MODULE_NAMES: Readonly<Record<string, string>> = {
  'text-input-single': '单行文本',
  'text-input-multi': '多行文本',
  'image-upload-single': '单张图片',
  'image-upload-multi': '多张图片',
  'file-upload-single': '单个文件',
  'file-upload-multi': '多个文件',
  'video-upload-single': '单个视频',
  'video-upload-multi': '多个视频',
  'style-select': '风格',
  'ai-text-generation': 'AI 生文',
  'ai-image-generation': 'AI 生图',
  'output-text': '文本输出',
  'output-image': '图片输出',
}
