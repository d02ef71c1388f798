// The e-mail sign-in under way: the typed address, the code, whether a code went out and
// the resend cooldown. It outlives the account page, so that a user who leaves to fetch
// the code from the mail finds everything as it was when they come back.
import { reactive } from 'vue'

export const emailSignIn = reactive({
  typed: '',
  code: '',
  codeSent: false,
  /** The address the code went to. */
  sentTo: '',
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

/** After a bound or unbound address: nothing of the sign-in is left to keep. */
export function endEmailSignIn(opts: { keepCooldown: boolean }): void {
  emailSignIn.typed = ''
  emailSignIn.code = ''
  emailSignIn.codeSent = false
  emailSignIn.sentTo = ''
  emailSignIn.reverifying = false
  if (!opts.keepCooldown) stopCooldown()
}

/**
 * The typed address changed: a code sent to another one is of no use for it, so the code
 * row goes until a code is sent to this one (the cooldown stays, as the service counts it).
 */
export function typedAddressChanged(): void {
  if (!emailSignIn.codeSent || emailSignIn.reverifying) return
  if (emailSignIn.typed.trim() === emailSignIn.sentTo) return
  emailSignIn.codeSent = false
  emailSignIn.code = ''
}
