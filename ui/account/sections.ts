// The account page's sections, top to bottom. Each is a self-contained settings section;
// those of this page share what the page read at opening (page-state.ts).
import type { Component } from 'vue'
import CatalogPrefsSettings from '@/models/CatalogPrefsSettings.vue'
import ChannelSettings from '@/models/ChannelSettings.vue'
import TextAssistSettings from '@/models/TextAssistSettings.vue'
import WebhookSettings from '@/webhooks/WebhookSettings.vue'
import AboutSettings from './AboutSettings.vue'
import AgreementSettings from './AgreementSettings.vue'
import DataSettings from './DataSettings.vue'
import DownloadSettings from './DownloadSettings.vue'
import ProfileSettings from './ProfileSettings.vue'
import SwitchSettings from './SwitchSettings.vue'

export interface AccountSection {
  id: string
  component: Component | null
  props?: Record<string, unknown>
}

export const ACCOUNT_SECTIONS: readonly AccountSection[] = [
  { id: 'profile', component: ProfileSettings },
  { id: 'relay', component: ChannelSettings, props: { channel: 'relay' } },
  { id: 'official', component: ChannelSettings, props: { channel: 'official' } },
  { id: 'models', component: CatalogPrefsSettings },
  { id: 'text-assist', component: TextAssistSettings },
  { id: 'data', component: DataSettings },
  { id: 'download', component: DownloadSettings },
  { id: 'shelf', component: SwitchSettings, props: { which: 'shelf' } },
  { id: 'webhooks', component: WebhookSettings },
  { id: 'watermark', component: SwitchSettings, props: { which: 'watermark' } },
  { id: 'agreement', component: AgreementSettings },
  { id: 'about', component: AboutSettings },
]
