// Checks and completion of the e-mail address typed on the account page.
import { profileTexts } from './texts'

/** Common public mail domains of the users' region, offered as completions. */
export const emailDomains: readonly string[] = [
  'qq.com',
  '163.com',
  '126.com',
  'foxmail.com',
  'sina.com',
  'gmail.com',
  'outlook.com',
  'hotmail.com',
  'icloud.com',
  'yeah.net',
]

export const EMAIL_PLACEHOLDER = 'name@example.com'

const LOCAL_PART = /^[A-Za-z0-9](?:[A-Za-z0-9._+-]*[A-Za-z0-9])?$/
const SHAPE = /^\S+@\S+\.\S+$/

/** Letters and digits, with ".", "_", "+" and "-" inside but at neither end. */
export function isValidEmailLocalPart(text: string): boolean {
  return LOCAL_PART.test(text)
}

export function isValidEmail(text: string): boolean {
  const s = text.trim().toLowerCase()
  const at = s.indexOf('@')
  if (at <= 0 || at === s.length - 1) return false
  if (/\s/.test(s) || s.includes('..')) return false
  if (s.indexOf('@', at + 1) !== -1) return false
  if (!s.slice(at + 1).includes('.')) return false
  return SHAPE.test(s)
}

/** "邮箱格式不对" once the text looks like an attempt at an address and is not one. */
export function emailHint(text: string): string {
  if (text === '' || isValidEmail(text)) return ''
  if (!text.includes('@') && !/\s/.test(text)) return ''
  return profileTexts.badEmail
}

export function emailSuggestions(text: string): string[] {
  const s = text.trim().toLowerCase()
  if (s === '' || /\s/.test(s)) return []
  const at = s.indexOf('@')
  if (at === -1) return isValidEmailLocalPart(s) ? emailDomains.map((d) => `${s}@${d}`) : []
  if (s.indexOf('@', at + 1) !== -1) return []
  const local = s.slice(0, at)
  const typed = s.slice(at + 1)
  return emailDomains.filter((d) => d.startsWith(typed) && d !== typed).map((d) => `${local}@${d}`)
}

/** The next highlighted entry for an arrow key, wrapping around. */
export function moveHighlight(index: number, count: number, key: 'ArrowDown' | 'ArrowUp'): number {
  if (count <= 0) return 0
  return key === 'ArrowDown' ? (index + 1) % count : (index - 1 + count) % count
}

/** The footer of the section "账号", by mode and e-mail. */
export function profileFooter(mode: 'remote' | 'local', hasEmail: boolean): string {
  const parts: string[] = [profileTexts.footAvatar]
  if (!hasEmail) parts.push(profileTexts.footVerifyFirst)
  parts.push(mode === 'remote' ? profileTexts.footRemote : profileTexts.footLocal)
  return parts.join(' ')
}
