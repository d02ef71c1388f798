// How the frame loads the chat page: its code and then its stored chats, so that the page
// mounts once, with its list and the chat last open in it, rather than empty and then drawn
// anew as each read comes in. Nothing of it is fetched at rest: the frame at rest has not
// run the markdown renderer (the notices' detail loads it too).
import type { Component } from 'vue'
import { toastError } from '@/components/ui/toast'
import { errorText } from '@/platform/error-text'

export function reportChatError(e: unknown): void {
  toastError(errorText(e))
}

/** The page's component, once the list and the chat last open are read. */
export async function loadChatPage(): Promise<Component> {
  // The chats are read while the page's code still loads: the reads wait on the core,
  // the code on the engine. A load that fails has said so; the page opens on what there is.
  const chats = import('./session').then((s) => s.loadChats(reportChatError)).catch(() => {})
  const [page] = await Promise.all([import('./ChatPage.vue'), chats])
  return page.default
}
