import { beforeEach, describe, expect, it, vi } from 'vitest'
import { callsOf, handle, resetBridge } from '@/platform/testing/fake-bridge'
import {
  closeWebhookDialog,
  deleteWebhook,
  emitWebhooksChanged,
  listWebhooks,
  onWebhooksChanged,
  openWebhookDialog,
  saveWebhook,
  sendWebhook,
  testWebhook,
  webhookDialogState,
} from './commands'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

beforeEach(() => resetBridge())

describe('the command wrappers', () => {
  it.each([
    [{ items: [{ id: 'wh_1' }] }, [{ id: 'wh_1' }]],
    [{}, []],
    [null, []],
  ])('listWebhooks answers the items of %j', async (reply, items) => {
    handle('list_webhooks', () => reply)
    expect(await listWebhooks()).toEqual(items)
  })

  it('save, delete and test pass their records under their keys; errors are the commands\' texts', async () => {
    handle('save_webhook', ({ input }) => ({ ...(input as object), id: 'wh_new' }))
    handle('delete_webhook', () => null)
    handle('test_webhook', () => {
      throw '请填写 Webhook'
    })
    const draft = { name: 'n', platform: 'wecom' as const, keyword: '', app: null }
    expect(await saveWebhook(draft)).toMatchObject({ id: 'wh_new' })
    expect(await deleteWebhook('wh_1')).toBeUndefined()
    await expect(testWebhook({ ...draft, kind: 'text', record: false })).rejects.toBe('请填写 Webhook')
    expect([callsOf('save_webhook'), callsOf('delete_webhook'), callsOf('test_webhook')]).toEqual([
      [{ input: draft }],
      [{ id: 'wh_1' }],
      [{ input: { ...draft, kind: 'text', record: false } }],
    ])
  })

  it.each([
    ['only the id', { id: 'wh_1' }, { id: 'wh_1', text: '', mentionAll: false, images: [], files: [] }],
    ['mentionAll only when true', { id: 'wh_1', mentionAll: 'yes' as unknown as boolean }, { id: 'wh_1', text: '', mentionAll: false, images: [], files: [] }],
    [
      'everything given',
      { id: 'wh_1', text: 't', mentionAll: true, images: [{ path: '/d/a.jpg', mimeType: 'image/jpeg', compressed: true }], files: [{ path: '/d/a.png' }] },
      { id: 'wh_1', text: 't', mentionAll: true, images: [{ path: '/d/a.jpg', mimeType: 'image/jpeg', compressed: true }], files: [{ path: '/d/a.png' }] },
    ],
  ])('sendWebhook with %s', async (_n, req, input) => {
    handle('send_webhook', () => ({ receipt: '已发送', sentImages: 0, skipped: [] }))
    expect(await sendWebhook(req)).toEqual({ receipt: '已发送', sentImages: 0, skipped: [] })
    expect(callsOf('send_webhook')).toEqual([{ input }])
  })
})

describe('the change event and the opening', () => {
  it('"webhooks-changed" reaches its listeners until they unsubscribe', () => {
    const heard: string[] = []
    const stopA = onWebhooksChanged(() => heard.push('a'))
    const stopB = onWebhooksChanged(() => heard.push('b'))
    emitWebhooksChanged()
    stopA()
    emitWebhooksChanged()
    stopB()
    emitWebhooksChanged()
    expect(heard).toEqual(['a', 'b', 'b'])
  })

  it('openWebhookDialog stores the request (the list by default) and sets the flag; closeWebhookDialog clears it', () => {
    openWebhookDialog({ view: 'edit', id: 'wh_1' })
    expect(webhookDialogState).toEqual({ open: true, request: { view: 'edit', id: 'wh_1' } })
    closeWebhookDialog()
    expect(webhookDialogState.open).toBe(false)
    openWebhookDialog()
    expect(webhookDialogState).toEqual({ open: true, request: { view: 'list' } })
    closeWebhookDialog()
  })
})
