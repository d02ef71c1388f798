// The component of each page, loaded on demand so that the first paint carries only
// the frame and the home page.
import { defineAsyncComponent, type Component } from 'vue'
import HomePage from './home/HomePage.vue'
import { loadChatPage } from '@/chat/page'
import type { PageId } from '@/platform/pages'

export const pageComponents: Record<PageId, Component> = {
  home: HomePage,
  generate: defineAsyncComponent(() => import('./GeneratePage.vue')),
  chat: defineAsyncComponent(loadChatPage),
  templates: defineAsyncComponent(() => import('@/templates/TemplatesPage.vue')),
  history: defineAsyncComponent(() => import('@/files/HistoryPage.vue')),
  library: defineAsyncComponent(() => import('@/library/LibraryPage.vue')),
  brand: defineAsyncComponent(() => import('@/brand/BrandKitPage.vue')),
  nearby: defineAsyncComponent(() => import('@/nearby/NearbyPage.vue')),
  account: defineAsyncComponent(() => import('@/account/AccountPage.vue')),
}
