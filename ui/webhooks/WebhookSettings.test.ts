import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { resetToasts, toasts } from '@/components/ui/testing/toast-recorder'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import { callsOf, handle, resetBridge } from '@/platform/testing/fake-bridge'
import { closeWebhookDialog, emitWebhooksChanged, webhookDialogState } from './commands'
import WebhookSettings from './WebhookSettings.vue'
import type { WebhookPublic } from './types'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

const robot = (n: number, platform: WebhookPublic['platform']): WebhookPublic => ({
  id: `wh_${String(n).padStart(32, '0')}`,
  name: `群${n}`,
  platform,
  keyword: '',
  hasUrl: true,
  hasSecret: false,
  hasAppSecret: false,
  canSendImages: platform === 'wecom',
})

let items: WebhookPublic[] | Error
let mounted: ReturnType<typeof mountInFrame> | undefined

async function mountSection() {
  handle('list_webhooks', () => {
    if (items instanceof Error) throw items.message
    return { items }
  })
  mounted = mountInFrame(WebhookSettings, {})
  await flushPromises()
  return mounted.inner
}

beforeEach(() => {
  resetBridge()
  resetToasts()
  closeWebhookDialog()
})
afterEach(() => {
  mounted?.frame.unmount()
  mounted = undefined
})

describe('the section "群机器人"', () => {
  it('with no robots reads "还没有机器人" and no platform line, under its title and footer', async () => {
    items = []
    const w = await mountSection()
    expect(w.get('h3').text()).toBe('群机器人')
    expect(w.get('[data-webhook-summary]').text()).toBe('还没有机器人')
    expect(w.find('[data-webhook-platforms]').exists()).toBe(false)
    expect(w.text()).toContain('本机直连飞书 / 钉钉 / 企微官方地址，不经中转站。Webhook 和密钥只写进系统凭据库，界面只显示是否已保存。')
  })

  it('counts the robots and, by platform, Feishu, DingTalk then WeCom; follows "webhooks-changed" quietly', async () => {
    items = [robot(1, 'wecom'), robot(2, 'feishu'), robot(3, 'feishu')]
    const w = await mountSection()
    expect(w.get('[data-webhook-summary]').text()).toBe('已配置 3 个机器人')
    expect(w.get('[data-webhook-platforms]').text()).toBe('飞书 2 · 企微 1')

    items = [robot(1, 'wecom'), robot(4, 'dingtalk')]
    emitWebhooksChanged()
    await flushPromises()
    expect(w.get('[data-webhook-summary]').text()).toBe('已配置 2 个机器人')
    expect(w.get('[data-webhook-platforms]').text()).toBe('钉钉 1 · 企微 1')

    items = new Error('读取群机器人失败: Permission denied (os error 13)')
    emitWebhooksChanged()
    await flushPromises()
    expect(toasts.error).toEqual([])
    expect(w.get('[data-webhook-summary]').text()).toBe('已配置 2 个机器人')
  })

  it('shows a failed first load as a toast', async () => {
    items = new Error('群机器人配置损坏')
    await mountSection()
    expect(toasts.error).toEqual(['群机器人配置损坏'])
  })

  it('"配置机器人" opens the manager at the list', async () => {
    items = []
    const w = await mountSection()
    webhookDialogState.request = { view: 'edit', id: 'wh_1' }
    await w.get('[data-webhook-configure]').trigger('click')
    expect(webhookDialogState).toEqual({ open: true, request: { view: 'list' } })
  })

  it('stops listening when unmounted', async () => {
    items = []
    await mountSection()
    mounted?.frame.unmount()
    mounted = undefined
    emitWebhooksChanged()
    await flushPromises()
    expect(callsOf('list_webhooks')).toHaveLength(1)
  })
})
