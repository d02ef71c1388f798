// The account page's sections, top to bottom. Each is a self-contained settings section;
// a place whose feature has not landed yet holds null and renders nothing.
import type { Component } from 'vue'
import CatalogPrefsSettings from '@/models/CatalogPrefsSettings.vue'
import ChannelSettings from '@/models/ChannelSettings.vue'
import TextAssistSettings from '@/models/TextAssistSettings.vue'
import WebhookSettings from '@/webhooks/WebhookSettings.vue'

export interface AccountSection {
  id: string
  component: Component | null
  props?: Record<string, unknown>
}

export const ACCOUNT_SECTIONS: readonly AccountSection[] = [
  { id: 'profile', component: null },
  { id: 'relay', component: ChannelSettings, props: { channel: 'relay' } },
  { id: 'official', component: ChannelSettings, props: { channel: 'official' } },
  { id: 'models', component: CatalogPrefsSettings },
  { id: 'text-assist', component: TextAssistSettings },
  { id: 'data', component: null },
  { id: 'download', component: null },
  { id: 'shelf', component: null },
  { id: 'webhooks', component: WebhookSettings },
  { id: 'watermark', component: null },
  { id: 'agreement', component: null },
  { id: 'about', component: null },
]
