// What the two channel sections share: the typed values against the last saved state,
// one save queue, the "通道" row's status, the clear and the test, the close flow while
// values are pending, and the save when the section goes away.
import { computed, onBeforeUnmount, onMounted, ref, watch } from 'vue'
import { registerFlushable } from '@/platform/close-flow'
import { toastError, toastSuccess } from '@/components/ui/toast'
import { createSaveQueue, officialSaveDecision, relaySaveDecision } from './channel-saves'
import {
  OFFICIAL_CHANNEL,
  getChannel,
  getDirectChannel,
  revealChannelKey,
  revealDirectKey,
  saveChannel,
  saveDirectKey,
  testOfficialConnection,
  testRelayConnection,
  type ChannelView,
  type DirectKeyView,
} from './channels'
import { errorText } from '@/platform/error-text'
import { appendLog } from './relay'
import { useSettingsStatus } from './settings-status'
import { channelTexts } from './texts'

export const SAVED_SHOWN_MS = 1_500

export interface SavedChannel {
  baseUrl: string
  hasApiKey: boolean
  keyHint: string
}

export interface TypedChannel {
  baseUrl: string
  typedKey: string
}

export type SectionDecision =
  | { kind: 'none' }
  | { kind: 'error'; message: string }
  | { kind: 'save'; baseUrl: string; apiKey?: string }

export interface ChannelKind {
  title: string
  /** Whether the section has a base URL of its own (the relay) or only a key. */
  hasBaseUrl: boolean
  load(): Promise<SavedChannel>
  /** Answers the stored key for the key field's reveal. */
  loadSaved(): Promise<string>
  decide(typed: TypedChannel, saved: SavedChannel): SectionDecision
  save(decision: { baseUrl: string; apiKey?: string }): Promise<SavedChannel>
  clear(typed: TypedChannel, saved: SavedChannel): Promise<SavedChannel>
  probe(typed: TypedChannel): Promise<string>
  canProbe(typed: TypedChannel, saved: SavedChannel): boolean
  /** The toast when leaving the section could not save. */
  notSavedOnLeave(message: string): string
  texts: { cleared: string }
  logs: { autosaved: string; cleared?: string; probed: string }
}

export type RowStatus = { kind: 'ok' | 'err'; text: string } | null

const fromRelay = (v: ChannelView): SavedChannel => ({ baseUrl: v.config.baseUrl, hasApiKey: v.hasApiKey, keyHint: v.keyHint })
const fromOfficial = (v: DirectKeyView): SavedChannel => ({ baseUrl: '', hasApiKey: v.hasApiKey, keyHint: v.keyHint })

/** The section "中转站": base URL and key of the relay station. */
export const relayChannel: ChannelKind = {
  title: channelTexts.relayTitle,
  hasBaseUrl: true,
  load: async () => fromRelay(await getChannel()),
  loadSaved: revealChannelKey,
  decide: (typed, saved) => relaySaveDecision({ baseUrl: typed.baseUrl, typedKey: typed.typedKey, savedBaseUrl: saved.baseUrl }),
  save: async (d) => fromRelay(await saveChannel({ baseUrl: d.baseUrl, apiKey: d.apiKey })),
  clear: async (typed, saved) =>
    fromRelay(await saveChannel({ baseUrl: typed.baseUrl.trim() ? typed.baseUrl : saved.baseUrl, clearKey: true })),
  probe: (typed) => testRelayConnection({ baseUrl: typed.baseUrl, typedKey: typed.typedKey }),
  canProbe: (typed, saved) => (saved.hasApiKey || typed.typedKey.trim() !== '') && typed.baseUrl.trim() !== '',
  notSavedOnLeave: channelTexts.relayNotSaved,
  texts: { cleared: channelTexts.clearedRelay },
  logs: { autosaved: 'autosaved channel config', cleared: 'cleared api key', probed: 'probed channel' },
}

/** The section "DeepSeek 官方": only the official API's key. */
export const officialChannel: ChannelKind = {
  title: channelTexts.officialTitle,
  hasBaseUrl: false,
  load: async () => fromOfficial(await getDirectChannel(OFFICIAL_CHANNEL)),
  loadSaved: () => revealDirectKey(OFFICIAL_CHANNEL),
  decide: (typed) => {
    const d = officialSaveDecision({ typedKey: typed.typedKey })
    return d.kind === 'save' ? { kind: 'save', baseUrl: '', apiKey: d.apiKey } : d
  },
  save: async (d) => fromOfficial(await saveDirectKey({ id: OFFICIAL_CHANNEL, apiKey: d.apiKey })),
  clear: async () => fromOfficial(await saveDirectKey({ id: OFFICIAL_CHANNEL, clearKey: true })),
  probe: (typed) => testOfficialConnection({ typedKey: typed.typedKey }),
  canProbe: (typed, saved) => saved.hasApiKey || typed.typedKey.trim() !== '',
  notSavedOnLeave: (message) => message,
  texts: { cleared: channelTexts.clearedOfficial },
  logs: { autosaved: 'autosaved official deepseek key', probed: 'probed official deepseek' },
}

export function useChannelSection(kind: ChannelKind) {
  const status = useSettingsStatus()
  const queue = createSaveQueue()
  const baseUrl = ref('')
  const typedKey = ref('')
  const saved = ref<SavedChannel>({ baseUrl: '', hasApiKey: false, keyHint: '' })
  const fieldError = ref('')
  const rowStatus = ref<RowStatus>(null)
  const probing = ref(false)
  let rowTimer: ReturnType<typeof setTimeout> | undefined

  const typed = (): TypedChannel => ({ baseUrl: baseUrl.value, typedKey: typedKey.value })
  const pending = computed(() => kind.decide(typed(), saved.value).kind !== 'none')

  function showRow(next: RowStatus): void {
    clearTimeout(rowTimer)
    rowStatus.value = next
    if (next?.kind === 'ok') rowTimer = setTimeout(() => (rowStatus.value = null), SAVED_SHOWN_MS)
  }

  function adopt(next: SavedChannel, sent?: { baseUrl: string; apiKey?: string; typedBaseUrl?: string }): void {
    saved.value = next
    if (sent?.apiKey !== undefined && typedKey.value.trim() === sent.apiKey) typedKey.value = ''
    if (sent?.typedBaseUrl !== undefined && baseUrl.value === sent.typedBaseUrl) baseUrl.value = next.baseUrl
  }

  /** One queued save of what is typed now; answers whether the saved state now matches it. */
  function commit(leaving = false): Promise<boolean> {
    return queue.run(async () => {
      const now = typed()
      const d = kind.decide(now, saved.value)
      if (d.kind === 'none') return true
      if (d.kind === 'error') {
        if (leaving) toastError(kind.notSavedOnLeave(d.message))
        else fieldError.value = d.message
        return false
      }
      fieldError.value = ''
      try {
        const next = await kind.save(d)
        adopt(next, { ...d, typedBaseUrl: now.baseUrl })
        void appendLog('info', kind.logs.autosaved)
        if (!leaving) showRow({ kind: 'ok', text: channelTexts.saved })
        return true
      } catch (e) {
        const message = errorText(e)
        if (leaving) toastError(kind.notSavedOnLeave(message))
        else showRow({ kind: 'err', text: message })
        return false
      }
    })
  }

  async function clear(): Promise<void> {
    typedKey.value = ''
    await queue.run(async () => {
      try {
        adopt(await kind.clear(typed(), saved.value))
        if (kind.logs.cleared) void appendLog('info', kind.logs.cleared)
        status.show(kind.texts.cleared, 'ok')
      } catch (e) {
        status.show(errorText(e), 'err')
      }
    })
  }

  async function probe(): Promise<void> {
    if (probing.value) return
    probing.value = true
    try {
      if (!(await commit())) return
      const name = await kind.probe(typed())
      status.show(channelTexts.probeOkNamed(name), 'ok')
      toastSuccess(channelTexts.probeOk)
      void appendLog('info', kind.logs.probed)
    } catch (e) {
      const message = errorText(e)
      status.show(message, 'err')
      toastError(message)
      void appendLog('warn', `${kind.logs.probed}: ${message}`)
    } finally {
      probing.value = false
    }
  }

  const canClear = computed(() => saved.value.hasApiKey)
  const canProbe = computed(() => kind.canProbe(typed(), saved.value))

  // While something typed is not saved yet, closing the window saves it as leaving does.
  let unregister: (() => void) | undefined
  watch(
    pending,
    (p) => {
      if (p && !unregister) unregister = registerFlushable({ dirty: () => pending.value, flush: () => commit(true).then(() => {}) })
      else if (!p && unregister) {
        unregister()
        unregister = undefined
      }
    },
    { immediate: true },
  )
  watch(baseUrl, () => (fieldError.value = ''))

  onMounted(async () => {
    try {
      const loaded = await kind.load()
      saved.value = loaded
      baseUrl.value = loaded.baseUrl
    } catch (e) {
      status.show(errorText(e), 'err')
    }
  })

  onBeforeUnmount(() => {
    clearTimeout(rowTimer)
    if (pending.value) void commit(true)
    unregister?.()
    unregister = undefined
  })

  return { baseUrl, typedKey, saved, fieldError, rowStatus, probing, canClear, canProbe, commit, clear, probe, queue }
}
