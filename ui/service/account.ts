// The front end's one road to the service account: a command per operation, results
// and error texts passed through unchanged; the in-page event "account-changed" for
// views that show account data; and the e-mail gate every generation passes first.
import { invoke } from '@/platform/bridge'
import { VERIFY_EMAIL_FIRST } from './texts'

export interface AccountProfile {
  nickname: string
  /** "" when none. */
  email: string
  /** Milliseconds; absent while the address is not verified. */
  emailVerifiedAt?: number
  /** Milliseconds at which the session ends; absent when none is stated. */
  sessionExpiresAt?: number
  mode: 'remote' | 'local'
}

export const accountApi = {
  getProfile: () => invoke<AccountProfile>('account_get'),
  saveNickname: (nickname: string) => invoke<AccountProfile>('account_save_nickname', { nickname }),
  sendEmailCode: (email: string) => invoke<{ cooldownSec: number }>('account_send_email_code', { email }),
  verifyEmailCode: (email: string, code: string) =>
    invoke<AccountProfile>('account_verify_email_code', { email, code }),
  unbindEmail: () => invoke<AccountProfile>('account_unbind_email'),
  avatarPath: () => invoke<string | null>('account_avatar_path'),
  setAvatar: (contentsBase64: string) => invoke<string>('account_set_avatar', { contentsBase64 }),
  clearAvatar: () => invoke<null>('account_clear_avatar'),
} as const

// ---------- "account-changed" ----------

export const ACCOUNT_CHANGED = 'account-changed'
const accountEvents = new EventTarget()

/** Tells every listener to read the profile again; listeners run before this returns. */
export function emitAccountChanged(): void {
  accountEvents.dispatchEvent(new Event(ACCOUNT_CHANGED))
}

export function onAccountChanged(listener: () => void): () => void {
  const fn = () => listener()
  accountEvents.addEventListener(ACCOUNT_CHANGED, fn)
  return () => accountEvents.removeEventListener(ACCOUNT_CHANGED, fn)
}

// ---------- the generation gate ----------

/**
 * Passes when the profile has an e-mail address. Only the address counts: neither its
 * verification time nor the session (service features report an ended session themselves).
 */
export async function requireVerifiedEmail(): Promise<void> {
  const profile = await accountApi.getProfile()
  const email = typeof profile?.email === 'string' ? profile.email : ''
  if (email.trim() === '') throw new Error(VERIFY_EMAIL_FIRST)
}
