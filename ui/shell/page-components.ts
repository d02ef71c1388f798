// The component of each page, loaded on demand so that the first paint carries only
// the frame and the home page. A feature replaces its PendingPage entry when it lands.
import { defineAsyncComponent, h, type Component } from 'vue'
import HomePage from './home/HomePage.vue'
import { PAGES, type PageId } from './pages'

const pending = (title: string): Component =>
  defineAsyncComponent(async () => {
    const PendingPage = (await import('./PendingPage.vue')).default
    return { name: 'PendingPage', render: () => h(PendingPage, { title }) }
  })

const title = (id: PageId) => PAGES.find((p) => p.id === id)?.label ?? id

export const pageComponents: Record<PageId, Component> = {
  home: HomePage,
  generate: defineAsyncComponent(() => import('@/workbench/GeneratePage.vue')),
  chat: pending(title('chat')),
  templates: defineAsyncComponent(() => import('@/templates/TemplatesPage.vue')),
  history: defineAsyncComponent(() => import('@/files/HistoryPage.vue')),
  library: defineAsyncComponent(() => import('@/library/LibraryPage.vue')),
  brand: defineAsyncComponent(() => import('@/brand/BrandKitPage.vue')),
  nearby: pending(title('nearby')),
  account: defineAsyncComponent(() => import('@/account/AccountPage.vue')),
}
