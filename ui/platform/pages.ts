// The nine pages of the frame and the page switch. There is no router: the frame holds
// the current page id in memory, and every component below it switches with goPage
// (injected under GO_PAGE) or by emitting "open" from a page.
import { reactive, type Component, type InjectionKey } from 'vue'
import {
  Clock3,
  Folder,
  LayoutTemplate,
  MessageSquare,
  Palette,
  Radio,
  Sparkles,
  UserRound,
} from 'lucide-vue-next'
import type { GenerateMode } from './appearance'

export type PageId =
  | 'home'
  | 'generate'
  | 'chat'
  | 'templates'
  | 'history'
  | 'library'
  | 'brand'
  | 'nearby'
  | 'account'

export interface PageInfo {
  id: PageId
  label: string
  icon: Component | null
  /** Kept alive while other pages are shown; every other page is built anew each time. */
  keepAlive: boolean
}

export const PAGES: readonly PageInfo[] = [
  { id: 'home', label: '首页', icon: null, keepAlive: false },
  { id: 'generate', label: '生图', icon: Sparkles, keepAlive: true },
  { id: 'chat', label: '对话', icon: MessageSquare, keepAlive: true },
  { id: 'templates', label: '模板', icon: LayoutTemplate, keepAlive: true },
  { id: 'history', label: '历史', icon: Clock3, keepAlive: false },
  { id: 'library', label: '素材', icon: Folder, keepAlive: false },
  { id: 'brand', label: '品牌', icon: Palette, keepAlive: false },
  { id: 'nearby', label: '邻座', icon: Radio, keepAlive: false },
  { id: 'account', label: '账号', icon: UserRound, keepAlive: false },
]

/** The sidebar's items above the separator (generate … nearby); account sits below it. */
export const SIDEBAR_MAIN = PAGES.filter((p) => p.id !== 'home' && p.id !== 'account')
export const SIDEBAR_FOOT = PAGES.filter((p) => p.id === 'account')

export function isPageId(v: unknown): v is PageId {
  return PAGES.some((p) => p.id === v)
}

export function pageInfo(id: PageId): PageInfo {
  return PAGES.find((p) => p.id === id) as PageInfo
}

export type GoPage = (id: PageId, mode?: GenerateMode) => void
export const GO_PAGE: InjectionKey<GoPage> = Symbol('goPage')

export interface NavigationState {
  page: PageId
  startMode: GenerateMode | undefined
  homeKey: number
}

export function createNavigation() {
  const state = reactive<NavigationState>({ page: 'home', startMode: undefined, homeKey: 0 })

  function goHome(): void {
    state.startMode = undefined
    if (state.page === 'home') state.homeKey++
    else state.page = 'home'
  }

  const goPage: GoPage = (id, mode) => {
    if (id === 'home') return goHome()
    state.startMode = id === 'generate' ? mode : undefined
    state.page = id
  }

  return { state, goPage, goHome }
}
