// The settings page's status line. The page provides it; the sections report their
// channel tests and key clearing through it. Without a page it goes nowhere.
import { inject, type InjectionKey } from 'vue'

export type StatusKind = 'ok' | 'err'

export interface SettingsStatus {
  show(text: string, kind: StatusKind): void
}

export const SETTINGS_STATUS: InjectionKey<SettingsStatus> = Symbol('settingsStatus')

const nowhere: SettingsStatus = { show: () => {} }

export function useSettingsStatus(): SettingsStatus {
  return inject(SETTINGS_STATUS, nowhere)
}
