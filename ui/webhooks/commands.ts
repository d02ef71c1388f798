// The robot commands of the core, the in-page event that announces robot edits, and
// the opening of the robot manager. Errors are the commands' texts.
import { reactive } from 'vue'
import { invoke } from '@/platform/bridge'
import type {
  SendImage,
  SendResult,
  TestResult,
  TestWebhookInput,
  WebhookDialogRequest,
  WebhookDraft,
  WebhookPublic,
} from './types'

export async function listWebhooks(): Promise<WebhookPublic[]> {
  const reply = await invoke<{ items?: WebhookPublic[] } | null>('list_webhooks')
  return reply?.items ?? []
}

export function saveWebhook(draft: WebhookDraft): Promise<WebhookPublic> {
  return invoke<WebhookPublic>('save_webhook', { input: draft })
}

export async function deleteWebhook(id: string): Promise<void> {
  await invoke('delete_webhook', { id })
}

export function testWebhook(input: TestWebhookInput): Promise<TestResult> {
  return invoke<TestResult>('test_webhook', { input })
}

export interface SendWebhookRequest {
  id: string
  text?: string
  mentionAll?: boolean
  images?: SendImage[]
  files?: SendImage[]
}

export function sendWebhook(req: SendWebhookRequest): Promise<SendResult> {
  return invoke<SendResult>('send_webhook', {
    input: {
      id: req.id,
      text: req.text ?? '',
      mentionAll: req.mentionAll === true,
      images: req.images ?? [],
      files: req.files ?? [],
    },
  })
}

// ---------- change event ----------

const webhookEvents = new EventTarget()
export const WEBHOOKS_CHANGED = 'webhooks-changed'

export function emitWebhooksChanged(): void {
  webhookEvents.dispatchEvent(new Event(WEBHOOKS_CHANGED))
}

export function onWebhooksChanged(listener: () => void): () => void {
  const fn = () => listener()
  webhookEvents.addEventListener(WEBHOOKS_CHANGED, fn)
  return () => webhookEvents.removeEventListener(WEBHOOKS_CHANGED, fn)
}

// ---------- opening the manager ----------

/** The manager's open flag and the last request; the frame's host shows the manager by it. */
export const webhookDialogState = reactive({
  open: false,
  request: { view: 'list' } as WebhookDialogRequest,
})

export function openWebhookDialog(request: WebhookDialogRequest = { view: 'list' }): void {
  webhookDialogState.request = { ...request }
  webhookDialogState.open = true
}

export function closeWebhookDialog(): void {
  webhookDialogState.open = false
}
