// The texts by platform, the edit pane's form and its conversions, and the lines the
// cards and the settings section show.
import { platformTexts, webhookTexts } from './texts'
import type { LastTest, WebhookDraft, WebhookForm, WebhookPlatform, WebhookPublic } from './types'

/** Any value but "feishu" and "dingtalk" counts as WeCom. */
export function platformOf(platform: string | null | undefined): WebhookPlatform {
  return platform === 'feishu' || platform === 'dingtalk' ? platform : 'wecom'
}

export function webhookPlatformLabel(platform: string | null | undefined): string {
  return platformTexts[platformOf(platform)].label
}

export function webhookImageHint(platform: string | null | undefined): string {
  return platformTexts[platformOf(platform)].imageHint
}

export function webhookImageWarning(platform: string | null | undefined): string {
  return platformTexts[platformOf(platform)].imageWarning
}

const blank = (s: string) => s.trim() === ''

export function emptyWebhookForm(platform: WebhookPlatform = 'wecom'): WebhookForm {
  return {
    id: '',
    name: '',
    platform,
    url: '',
    secret: '',
    keyword: '',
    imageOn: false,
    appId: '',
    appSecret: '',
    robotCode: '',
    conversationId: '',
    hasUrl: false,
    hasSecret: false,
    hasAppSecret: false,
  }
}

export function webhookFormFromRobot(robot: WebhookPublic): WebhookForm {
  const platform = platformOf(robot.platform)
  const appId = robot.app?.appId ?? ''
  return {
    id: robot.id,
    name: robot.name,
    platform,
    url: '',
    secret: '',
    keyword: robot.keyword,
    imageOn: platform !== 'wecom' && (appId !== '' || robot.hasAppSecret),
    appId,
    appSecret: '',
    robotCode: robot.app?.robotCode ?? '',
    conversationId: robot.app?.conversationId ?? '',
    hasUrl: robot.hasUrl,
    hasSecret: robot.hasSecret,
    hasAppSecret: robot.hasAppSecret,
  }
}

/** Another platform keeps only the id, the name and the keyword. */
export function switchFormPlatform(form: WebhookForm, platform: WebhookPlatform): WebhookForm {
  if (form.platform === platform) return form
  return { ...emptyWebhookForm(platform), id: form.id, name: form.name, keyword: form.keyword }
}

export function formCanSendImages(form: WebhookForm): boolean {
  if (form.platform === 'wecom') return true
  if (!form.imageOn) return false
  const secret = !blank(form.appSecret) || form.hasAppSecret
  if (form.platform === 'feishu') return !blank(form.appId) && secret
  return !blank(form.appId) && !blank(form.robotCode) && !blank(form.conversationId) && secret
}

/** The trimmed text, or nothing when it is blank. */
function typed(s: string): string | undefined {
  const t = s.trim()
  return t === '' ? undefined : t
}

/** Absent keys are left out of the object, so the core keeps what it has. */
function withoutAbsent<T extends object>(o: T): T {
  return Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined)) as T
}

export function webhookDraftFromForm(form: WebhookForm): WebhookDraft {
  const withApp = form.platform !== 'wecom' && form.imageOn
  const dingtalk = form.platform === 'dingtalk'
  return withoutAbsent({
    id: form.id === '' ? undefined : form.id,
    name: form.name.trim(),
    platform: form.platform,
    url: typed(form.url),
    secret: form.platform === 'wecom' ? undefined : typed(form.secret),
    keyword: form.keyword,
    app: withApp
      ? withoutAbsent({
          appId: form.appId.trim(),
          appSecret: typed(form.appSecret),
          robotCode: dingtalk ? typed(form.robotCode) : undefined,
          conversationId: dingtalk ? typed(form.conversationId) : undefined,
        })
      : null,
  })
}

const two = (n: number) => String(n).padStart(2, '0')

/** "MM-DD HH:mm" in local time. */
export function formatTestTime(at: number | Date): string {
  const d = at instanceof Date ? at : new Date(at)
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`
}

export function lastTestLine(test: LastTest | null | undefined): string {
  if (!test) return webhookTexts.neverTested
  return test.ok ? webhookTexts.testOk(formatTestTime(test.at)) : webhookTexts.testFailed(test.message)
}

/** "飞书 2 · 企微 1": the platforms in the order Feishu, DingTalk, WeCom, without those that have none. */
export function platformCountsLine(robots: readonly Pick<WebhookPublic, 'platform'>[]): string {
  const order: WebhookPlatform[] = ['feishu', 'dingtalk', 'wecom']
  return order
    .map((p) => [p, robots.filter((r) => platformOf(r.platform) === p).length] as const)
    .filter(([, n]) => n > 0)
    .map(([p, n]) => `${webhookPlatformLabel(p)} ${n}`)
    .join(' · ')
}
