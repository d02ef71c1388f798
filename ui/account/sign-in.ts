// The e-mail sign-in under way: the typed address, the code, whether a code went out and
// the resend cooldown. It outlives the account page, so that a user who leaves to fetch
// the code from the mail finds everything as it was when they come back.
import { reactive } from 'vue'

/** How long the service takes a code ("验证码 10 分钟内有效。"). */
export const CODE_VALID_MS = 10 * 60_000

export const emailSignIn = reactive({
  typed: '',
  code: '',
  /** The code row shows: a code went out to the address in the field. */
  codeSent: false,
  /** The address the last code went to, as the service takes it (trimmed, lower case). */
  sentTo: '',
  /** When it went, in ms since the epoch. */
  sentAt: 0,
  /** The code went to the bound address, to renew an expired session. */
  reverifying: false,
  /** Seconds until another code may be sent. */
  countdown: 0,
})

let ticker: ReturnType<typeof setInterval> | undefined

export function stopCooldown(): void {
  if (ticker !== undefined) clearInterval(ticker)
  ticker = undefined
  emailSignIn.countdown = 0
}

export function startCooldown(seconds: number): void {
  stopCooldown()
  emailSignIn.countdown = seconds
  ticker = setInterval(() => {
    emailSignIn.countdown -= 1
    if (emailSignIn.countdown <= 0) stopCooldown()
  }, 1000)
}

const normalized = (address: string) => address.trim().toLowerCase()

/** A code went out to `to`: what was typed for an earlier one is of no use now. */
export function codeWentTo(to: string, opts: { reverifying: boolean }): void {
  emailSignIn.codeSent = true
  emailSignIn.sentTo = normalized(to)
  emailSignIn.sentAt = Date.now()
  emailSignIn.code = ''
  emailSignIn.reverifying = opts.reverifying
}

/** After a bound or unbound address: nothing of the sign-in is left to keep. */
export function endEmailSignIn(opts: { keepCooldown: boolean }): void {
  emailSignIn.typed = ''
  emailSignIn.code = ''
  emailSignIn.codeSent = false
  emailSignIn.sentTo = ''
  emailSignIn.sentAt = 0
  emailSignIn.reverifying = false
  if (!opts.keepCooldown) stopCooldown()
}

/**
 * The typed address changed: a code sent to another one is of no use for it, so the code
 * row goes while the field holds another address (the cooldown stays, as the service
 * counts it), and comes back with what was typed in it when the field holds the address
 * the code went to again, as long as that code is still valid.
 */
export function typedAddressChanged(): void {
  if (emailSignIn.sentTo === '' || emailSignIn.reverifying) return
  if (normalized(emailSignIn.typed) !== emailSignIn.sentTo) {
    emailSignIn.codeSent = false
  } else if (!emailSignIn.codeSent && Date.now() - emailSignIn.sentAt < CODE_VALID_MS) {
    emailSignIn.codeSent = true
  }
}
