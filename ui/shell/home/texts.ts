// Texts and entries of the home page.
import type { GenerateMode } from '@/platform/appearance'

export type HomeEntryId = GenerateMode | 'chat'

export interface HomeEntry {
  id: HomeEntryId
  level: string
  title: string
  subtitle: string
  description: string
  tags: readonly string[]
  hint: string
}

export const homeTexts = {
  kicker: '开始创作',
  greeting: '今天想做什么',
  lead: '本地直连中转站，选一条路开始',
  start: '开始',
  history: '本机历史',
} as const

export const HOME_ENTRIES: readonly HomeEntry[] = [
  {
    id: 'studio',
    level: '入门',
    title: '常规出图',
    subtitle: 'Studio',
    description: '一张提示词，配上风格和参考图，点生成就上墙。先试手从这里进。',
    tags: ['文生图', '图像参考', '画面风格'],
    hint: '一张一张来',
  },
  {
    id: 'grid',
    level: '熟练',
    title: '多维表',
    subtitle: 'Grid',
    description: '一行十二格，分组批量跑。把输入、风格、出图排成固定工序。',
    tags: ['十二格', '分组', '批量'],
    hint: '适合重复流程',
  },
  {
    id: 'canvas',
    level: '进阶',
    title: '画布流',
    subtitle: 'Canvas',
    description: '把文本、风格、生图和多维表任务连成一张图，按依赖批量跑。',
    tags: ['节点', '连线', '批量'],
    hint: '适合编排流程',
  },
  {
    id: 'chat',
    level: '日常',
    title: '对话',
    subtitle: 'Chat',
    description: '流式聊天，能看思考、贴图，也能调用任务行和画布。',
    tags: ['流式', '思考', '调用'],
    hint: '独立页面',
  },
]
