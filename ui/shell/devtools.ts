// The web view's developer tools stay shut in the shipped application.
import { listenWindowKeys } from '@/components/ui/window-keys'

type KeyLike = Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'>

function letter(e: KeyLike): string {
  // With Option held a Mac reports a symbol as the key; the physical code still names the letter.
  if (/^Key[A-Z]$/.test(e.code)) return e.code.slice(3)
  return e.key.length === 1 ? e.key.toUpperCase() : ''
}

export function isDevtoolsShortcut(e: KeyLike): boolean {
  if (e.key === 'F12') return true
  const l = letter(e)
  if (e.metaKey && e.altKey && l === 'I') return true
  const mod = e.ctrlKey || e.metaKey
  if (!mod) return false
  if (e.shiftKey && (l === 'I' || l === 'J' || l === 'C')) return true
  return l === 'U' && !e.shiftKey && !e.altKey
}

export function blockDevtoolsKeys(target: Window = window): void {
  listenWindowKeys(
    (e) => {
      if (!isDevtoolsShortcut(e)) return
      e.preventDefault()
      e.stopImmediatePropagation()
    },
    { capture: true, target },
  )
}
