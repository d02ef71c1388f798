// The group robots as the core hands them to the page, and the records the page sends.
export type WebhookPlatform = 'wecom' | 'feishu' | 'dingtalk'

/** The order in which the manager offers the platforms. */
export const WEBHOOK_PLATFORMS: readonly WebhookPlatform[] = ['wecom', 'feishu', 'dingtalk']

export const MAX_WEBHOOKS = 20

export interface LastTest {
  ok: boolean
  at: number
  message: string
}

export interface WebhookAppPublic {
  appId: string
  robotCode?: string
  conversationId?: string
}

/** A robot as listed: never a secret, only whether each one is saved. */
export interface WebhookPublic {
  id: string
  name: string
  platform: WebhookPlatform
  keyword: string
  hasUrl: boolean
  hasSecret: boolean
  hasAppSecret: boolean
  canSendImages: boolean
  app?: WebhookAppPublic
  lastTest?: LastTest
}

export interface WebhookAppDraft {
  appId: string
  appSecret?: string
  robotCode?: string
  conversationId?: string
}

/** A save: plain fields whole, a secret only when typed; `app` null removes the application. */
export interface WebhookDraft {
  id?: string
  name: string
  platform: WebhookPlatform
  url?: string
  secret?: string
  keyword: string
  app: WebhookAppDraft | null
  lastTest?: LastTest
}

/** The edit pane's model. */
export interface WebhookForm {
  id: string
  name: string
  platform: WebhookPlatform
  url: string
  secret: string
  keyword: string
  imageOn: boolean
  appId: string
  appSecret: string
  robotCode: string
  conversationId: string
  hasUrl: boolean
  hasSecret: boolean
  hasAppSecret: boolean
}

export type TestKind = 'text' | 'image'

/** A draft (or a saved robot's plain fields) with what to test. */
export type TestWebhookInput = Partial<WebhookDraft> & {
  kind: TestKind
  text?: string
  imagePath?: string
  record: boolean
}

export interface TestStep {
  label: string
  ok: boolean
  message?: string
}

export interface TestResult {
  ok: boolean
  steps: TestStep[]
}

export interface SendImage {
  path: string
  mimeType?: string
  compressed?: boolean
}

export interface SendResult {
  receipt: string
  sentImages: number
  skipped: { index: number; reason: string }[]
}

export interface WebhookDialogRequest {
  view: 'list' | 'create' | 'edit'
  id?: string
}
