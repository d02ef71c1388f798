// What the frame starts once the agreement is accepted, in this order:
//   catalog refresh → update-state listener → notice polling → feedback polling → LAN service.
// Each feature adds its entry here, in its slot, when it lands; the gate below is set by
// the agreement feature. Idle tasks (the image editor's preload) run after all of them.
// Services load their code on demand, so the first paint carries none of it.
import { preloadImageEditor } from '@/files/editor-state'
import type { AgreementGate, FrameService } from './startup'

const catalog = () => import('@/models/catalog')

export const frameServices: readonly FrameService[] = [
  {
    name: 'catalog',
    start: async () => (await catalog()).startCatalogRefresh(),
    stop: async () => (await catalog()).stopCatalogRefresh(),
  },
]

export const agreementGate: AgreementGate | null = null

export const idleTasks: readonly (() => void)[] = [preloadImageEditor]
