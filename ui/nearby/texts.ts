// Every text of the Nearby page, its store and the transfer sheets.
export const nearbyTexts = {
  title: '邻座',
  subtitle: '同一网络里的同事，畅享任意文件秒传输',
  unnamed: '未命名',
  hidden: '隐身中',
  hiddenLabel: '隐身中，点按后同事能看见你',
  visible: '隐身',
  visibleLabel: '隐身，关闭后同事看不见你',
  search: '搜索',
  searchPlaceholder: '搜索同事',
  clear: '清除',
  refresh: '刷新',
  portBusy: '53317 被占用。请关掉占用这个端口的程序后重试。',
  retry: '重试',
  online: ' 人在线',
  matched: ' 人匹配',
  noMatch: '没有这位同事',
  nobody: '还没有人在线',
  nobodyHint: '同一网络里还没有人开着 Lumavesta。',
  sendFiles: '发文件',
  recent: '最近',
  tooManyFiles: '一次最多 10 个文件',
  bigFile: '大文件请用「发文件」选取',
  droppedText: '文本.txt',
  dockOpen: '点击展开',
  dockClose: '点击收起',
  noHistory: '还没有收发记录',
  imageDetail: '图片详情',
  from: '来自',
  toShelf: '放入中转站',
  openLocation: '打开位置',
} as const

export const transferStatusTexts = {
  sending: '发送中',
  receiving: '接收中',
  done: '已完成',
  rejected: '对方没有收下',
  cancelled: '已取消',
  failed: '失败',
} as const

export const storeTexts = {
  shelfOff: '请先到「账号」打开侧边文件中转站',
  shelfAdded: '已放入中转站',
} as const

export const sheetTexts = {
  title: '邻座',
  transferring: '正在传输',
  cancel: '取消',
  decline: '不收',
  accept: '收下',
  wantsToSend: (n: number) => `想发给你 ${n} 个文件`,
  more: (n: number) => `还有 ${n} 个文件`,
  autoDecline: (s: number) => `${s} 秒后自动拒绝`,
  waiting: (alias: string) => `等待 ${alias} 收下`,
  sendingTo: (alias: string) => `正在发给 ${alias}`,
  delivered: '已送达',
  rejected: '对方没有收下',
  cancelled: '已取消',
  sendFailed: '发送失败',
  pinTitle: '对方要了 PIN',
  pinAsked: (alias: string) => `${alias} 要了 PIN`,
  pinHint: '对方开了接收密码，填入后再发一次。',
  send: '发送',
  pinPlaceholder: 'PIN',
} as const

export const avatarTexts = {
  unreadable: '无法读取图片',
  cannotDraw: '无法处理图片',
  cannotEncode: '无法生成头像',
  tooLarge: '头像太大',
} as const

/** The letter of an avatar without picture and without a name. */
export const EMPTY_AVATAR_LETTER = '未'

/** The peers' shared works: the lists, the two sheets and the import. */
export const workTexts = {
  heading: '邻座',
  expand: '展开',
  collapse: '收起',
  refresh: '刷新',
  sharing: '同事在分享',
  openGrid: '在多维表看',
  openCanvas: '在画布看',
  emptyCanvas: '刷新后，同事公开的画布会出现在这里',
  emptyTasks: '刷新后，同事公开的任务会出现在这里',
  untitledCanvas: '未命名画布',
  untitled: '未命名',
  tagCanvas: '画布',
  tagTask: '任务',
  nodes: ' 节点',
  offline: '离线',
  add: '添加到本机',
  atLimit: '最多 50 张画布',
  added: '已添加到本机',
  groupPrefix: '来自',
  copySuffix: ' 副本',
  fromAlias: (alias: string) => `来自 ${alias} 的副本`,
  clonedTitle: '已经拷过',
  cloned: (name: string, alias: string) => ` 本机已有「${name}」（来自 ${alias}）。覆盖会换成对方现在的快照。 `,
  copyAgain: '再拷一份',
  overwrite: '覆盖',
  cancel: '取消',
  editTitle: '确认编辑',
  editNote: ' 这份已经对邻座公开。改完后同事再拷会拿到新快照，已经拷走的不受影响。 ',
  keepEditing: '继续编辑',
  unreadable: '这份工作读不出来',
  notRunning: '邻座还没启动',
} as const
