// What the account page reads when it opens and its sections share: the profile, the
// session's validity, the avatar, the data directory, the two switches and the version.
// The page makes one per opening; the sections take it by injection.
import { inject, reactive, watch, type InjectionKey } from 'vue'
import { setAiWatermarkEnabled } from '@/files/saver'
import { useShelf } from '@/files/shelf'
import type { SettingsStatus } from '@/models/settings-status'
import { errorText } from '@/platform/error-text'
import { feedbackReady, recheckFeedbackReady } from '@/service/feedback'
import { appVersion } from '@/platform/app-window'
import { loadAppearance } from '@/platform/appearance'
import { invoke } from '@/platform/bridge'
import { accountApi, type AccountProfile } from '@/service/account'

export interface AccountPageState {
  profile: AccountProfile
  /** undefined while undecided (local mode, no e-mail, or not asked yet). */
  sessionValid: boolean | undefined
  reverifying: boolean
  avatarPath: string | null
  /** Goes up at every avatar change, so that its URL changes and the picture reloads. */
  avatarVersion: number
  dataDir: string
  aiWatermark: boolean
  shelfEnabled: boolean
  /** null when the version could not be read. */
  version: string | null
}

export interface AccountPage {
  state: AccountPageState
  status: SettingsStatus
  /** The session check: asks the service only in remote mode with an e-mail. */
  checkSession(): Promise<void>
}

/** The longest wait a timer takes; a later end is waited for in steps. */
const MAX_TIMER_MS = 2_147_483_647
export const SESSION_END_RECHECK_MS = 30_000

export const ACCOUNT_PAGE: InjectionKey<AccountPage> = Symbol('accountPage')

export function newAccountPageState(): AccountPageState {
  return {
    profile: { nickname: '', email: '', mode: 'local' },
    sessionValid: undefined,
    reverifying: false,
    avatarPath: null,
    avatarVersion: 0,
    dataDir: '',
    aiWatermark: true,
    shelfEnabled: true,
    version: null,
  }
}

function dataDirOf(paths: unknown): string {
  const dir = typeof paths === 'object' && paths !== null ? (paths as Record<string, unknown>).dataDir : undefined
  return typeof dir === 'string' ? dir : ''
}

export function createAccountPage(status: SettingsStatus): AccountPage & { open(): Promise<void>; close(): void } {
  const state = reactive(newAccountPageState())

  // The session can end while the page is shown: feedback's checks (its sheet, its
  // polling, every account change) are the ones that find out, and the page follows them.
  const stopFollowing = watch(feedbackReady, (ready) => {
    const { mode, email } = state.profile
    if (mode !== 'remote' || email.trim() === '') return
    state.sessionValid = ready
    if (ready) state.reverifying = false
  })

  // ... and at the session's stored end, without waiting for the next of those checks. The
  // core's clock decides: while it still calls the session valid past the end, the page
  // asks again a little later.
  let endTimer: ReturnType<typeof setTimeout> | undefined
  function followEnd(): void {
    clearTimeout(endTimer)
    endTimer = undefined
    const end = state.profile.sessionExpiresAt ?? 0
    if (state.sessionValid !== true || end <= 0) return
    const wait = Math.max(0, end - Date.now())
    endTimer = setTimeout(() => {
      endTimer = undefined
      if (wait > MAX_TIMER_MS) return followEnd()
      void checkSession().then(() => {
        if (state.sessionValid === true && endTimer === undefined && Date.now() >= (state.profile.sessionExpiresAt ?? 0)) {
          endTimer = setTimeout(followEnd, SESSION_END_RECHECK_MS)
        }
      })
    }, Math.min(wait, MAX_TIMER_MS))
  }
  const stopEnd = watch(() => [state.sessionValid, state.profile.sessionExpiresAt], followEnd)

  async function checkSession(): Promise<void> {
    const { mode, email } = state.profile
    if (mode !== 'remote' || email.trim() === '') {
      state.sessionValid = undefined
      return
    }
    // Kept in feedback's value, which the watch above follows: an answer of the page's
    // own stayed ✓ when feedback's next check, already false, found the session ended.
    state.sessionValid = await recheckFeedbackReady()
    if (state.sessionValid) state.reverifying = false
  }

  async function open(): Promise<void> {
    try {
      state.version = await appVersion()
    } catch {
      state.version = null
    }
    const fail = (e: unknown) => status.show(errorText(e), 'err')
    const [profile, paths, appearance] = await Promise.all([
      accountApi.getProfile().catch((e: unknown) => void fail(e)),
      invoke<unknown>('get_catalog_paths').catch((e: unknown) => void fail(e)),
      // Never rejects: a file it cannot read gives the defaults.
      loadAppearance(),
    ])
    if (profile) state.profile = { ...profile, email: profile.email ?? '' }
    state.dataDir = dataDirOf(paths)
    state.aiWatermark = appearance.aiWatermark
    state.shelfEnabled = appearance.shelfEnabled
    setAiWatermarkEnabled(appearance.aiWatermark)
    useShelf().setEnabled(appearance.shelfEnabled)
    try {
      state.avatarPath = await accountApi.avatarPath()
    } catch (e) {
      fail(e)
    }
    await checkSession()
  }

  function close(): void {
    stopFollowing()
    stopEnd()
    clearTimeout(endTimer)
  }

  return { state, status, checkSession, open, close }
}

export function useAccountPage(): AccountPage {
  const page = inject(ACCOUNT_PAGE)
  if (!page) throw new Error('account page sections need the page')
  return page
}
