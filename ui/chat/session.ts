// This session's conversations, newest first, held in memory only.
import { reactive } from 'vue'
import { newConversation, type Conversation } from './conversation'

export const chatSession = reactive<{ conversations: Conversation[]; currentId: string }>({
  conversations: [],
  currentId: '',
})

export function currentConversation(): Conversation | undefined {
  return chatSession.conversations.find((c) => c.id === chatSession.currentId)
}

/** The current conversation, or a new one made current when there is none yet. */
export function ensureConversation(): Conversation {
  const found = currentConversation()
  if (found) return found
  chatSession.conversations.unshift(newConversation())
  chatSession.currentId = chatSession.conversations[0].id
  return chatSession.conversations[0]
}

/** "新对话": an empty current conversation stays; otherwise a new one starts. */
export function startConversation(): void {
  const c = currentConversation()
  if (c && c.messages.length === 0) return
  chatSession.currentId = ''
  ensureConversation()
}
