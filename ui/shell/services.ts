// What the frame starts once the agreement is accepted, in this order:
//   catalog refresh → update-state listener → notice polling → feedback polling → LAN service
//   → the image editor's draft left by the page before, opened again.
// Each feature adds its entry here, in its slot, when it lands; the gate below is the
// agreement feature's. Idle tasks (the image editor's preload, the kit's class merger)
// run after all of them.
// The catalog loads its code on demand; the notices and the updater are in the first
// paint already, for the bell and the update entry, and the LAN store for the transfer
// sheets, which must hear an offer on any page.
import { prepareClassMerge } from '@/components/ui/cn'
import { reopenEditorDraft } from '@/files/editor-draft'
import { preloadImageEditor } from '@/files/editor-state'
import { startNearby, stopNearby } from '@/nearby/store'
import { startAgreementGate, waitAgreementAccepted } from '@/service/agreement'
import { startFeedbackPolling, stopFeedbackPolling } from '@/service/feedback'
import { startNoticesPolling, stopNoticesPolling } from '@/service/notices'
import { startUpdaterListener, stopUpdaterListener } from '@/service/updater'
import type { AgreementGate, FrameService } from './startup'

const catalog = () => import('@/models/catalog')

export const frameServices: readonly FrameService[] = [
  {
    name: 'catalog',
    start: async () => (await catalog()).startCatalogRefresh(),
    stop: async () => (await catalog()).stopCatalogRefresh(),
  },
  { name: 'updater', start: startUpdaterListener, stop: stopUpdaterListener },
  { name: 'notices', start: startNoticesPolling, stop: stopNoticesPolling },
  { name: 'feedback', start: startFeedbackPolling, stop: stopFeedbackPolling },
  { name: 'nearby', start: () => void startNearby(), stop: stopNearby },
  { name: 'editor-draft', start: () => void reopenEditorDraft() },
]

export const agreementGate: AgreementGate | null = {
  start: () => void startAgreementGate(),
  waitAccepted: waitAgreementAccepted,
}

export const idleTasks: readonly (() => void)[] = [preloadImageEditor, prepareClassMerge]
