import { describe, expect, it } from 'vitest'
import { PAGES, SIDEBAR_FOOT, SIDEBAR_MAIN, createNavigation, type PageId } from './pages'
import type { GenerateMode } from './appearance'

describe('the page table', () => {
  it('lists the nine pages in sidebar order with their labels', () => {
    expect(PAGES.map((p) => [p.id, p.label])).toEqual([
      ['home', '首页'], ['generate', '生图'], ['chat', '对话'], ['templates', '模板'], ['history', '历史'],
      ['library', '素材'], ['brand', '品牌'], ['nearby', '邻座'], ['account', '账号'],
    ])
    expect(SIDEBAR_MAIN.map((p) => p.id)).toEqual(['generate', 'chat', 'templates', 'history', 'library', 'brand', 'nearby'])
    expect(SIDEBAR_FOOT.map((p) => p.id)).toEqual(['account'])
    expect(PAGES.filter((p) => p.keepAlive).map((p) => p.id)).toEqual(['generate', 'chat', 'templates'])
  })
})

type Step = [PageId, GenerateMode?]
interface Case {
  name: string
  steps: Step[]
  page: PageId
  mode: GenerateMode | undefined
  homeKey: number
}

describe('goPage', () => {
  const cases: Case[] = [
    { name: 'generate with a mode', steps: [['generate', 'grid']], page: 'generate', mode: 'grid', homeKey: 0 },
    { name: 'generate without a mode', steps: [['generate']], page: 'generate', mode: undefined, homeKey: 0 },
    { name: 'a new mode replaces the old', steps: [['generate', 'grid'], ['generate', 'canvas']], page: 'generate', mode: 'canvas', homeKey: 0 },
    { name: 'another page clears the mode', steps: [['generate', 'grid'], ['chat']], page: 'chat', mode: undefined, homeKey: 0 },
    { name: 'a mode given to another page is dropped', steps: [['history', 'grid']], page: 'history', mode: undefined, homeKey: 0 },
    { name: 'home from another page switches', steps: [['library'], ['home']], page: 'home', mode: undefined, homeKey: 0 },
    { name: 'home while home rebuilds the page', steps: [['home']], page: 'home', mode: undefined, homeKey: 1 },
    { name: 'home twice while home rebuilds twice', steps: [['home'], ['home']], page: 'home', mode: undefined, homeKey: 2 },
    { name: 'home clears the mode', steps: [['generate', 'studio'], ['home']], page: 'home', mode: undefined, homeKey: 0 },
  ]
  it.each(cases)('$name', ({ steps, page, mode, homeKey }) => {
    const nav = createNavigation()
    expect(nav.state).toEqual({ page: 'home', startMode: undefined, homeKey: 0 })
    for (const [id, m] of steps) nav.goPage(id, m)
    expect(nav.state).toEqual({ page, startMode: mode, homeKey })
  })
})
