import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { resetToasts, toasts } from '@/components/ui/testing/toast-recorder'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import { callsOf, handle, resetBridge } from '@/platform/testing/fake-bridge'
import { resetFakeCanvas, setCanvasAvailable } from '@/files/testing/fake-canvas'
import { closeWebhookDialog, onWebhooksChanged, openWebhookDialog, webhookDialogState } from './commands'
import WebhookHost from './WebhookHost.vue'
import type { TestResult, WebhookPublic } from './types'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))
vi.mock('@/files/canvas2d', () => import('@/files/testing/fake-canvas'))

const hex = (n: number) => n.toString(16).padStart(32, '0')
const robot = (n: number, over: Partial<WebhookPublic> = {}): WebhookPublic => ({
  id: `wh_${hex(n)}`,
  name: `群${n}`,
  platform: 'wecom',
  keyword: '',
  hasUrl: true,
  hasSecret: false,
  hasAppSecret: false,
  canSendImages: true,
  ...over,
})
const FEISHU_APP = robot(7, { name: '飞书群', platform: 'feishu', app: { appId: 'cli_7' }, hasAppSecret: true, hasSecret: true })

/** The robot commands over a list in memory, answering as the core does. */
interface Core {
  robots: WebhookPublic[]
  listError: string
  saveError: string
  deleteError: string
  test: (input: Record<string, unknown>) => TestResult | Promise<TestResult>
}
let core: Core
let changes = 0
let stopChanges: () => void
let mounted: ReturnType<typeof mountInFrame> | undefined

function fakeCore(robots: WebhookPublic[]): void {
  core = { robots: robots.map((r) => structuredClone(r)), listError: '', saveError: '', deleteError: '', test: () => ({ ok: true, steps: [{ label: '发到群里', ok: true }] }) }
  handle('list_webhooks', () => {
    if (core.listError) throw core.listError
    return { items: structuredClone(core.robots) }
  })
  handle('save_webhook', ({ input }) => {
    if (core.saveError) throw core.saveError
    const d = input as Record<string, unknown> & { id?: string; name: string; platform: 'wecom'; keyword: string }
    const saved = robot(100 + core.robots.length, { name: d.name, platform: d.platform, keyword: d.keyword })
    if (d.lastTest) saved.lastTest = d.lastTest as WebhookPublic['lastTest']
    const i = core.robots.findIndex((r) => r.id === d.id)
    if (i >= 0) core.robots[i] = { ...core.robots[i], ...saved, id: d.id as string }
    else core.robots.push(saved)
    return saved
  })
  handle('delete_webhook', ({ id }) => {
    if (core.deleteError) throw core.deleteError
    core.robots = core.robots.filter((r) => r.id !== id)
    return null
  })
  handle('test_webhook', ({ input }) => core.test(input as Record<string, unknown>))
  handle('save_local_file', ({ suggestedName, subdirectory }) => `/data/${String(subdirectory)}/${String(suggestedName)}`)
  handle('delete_app_data_file', () => null)
}

const $ = <T extends Element = HTMLElement>(sel: string) => document.body.querySelector<T>(sel)
const $$ = (sel: string) => [...document.body.querySelectorAll<HTMLElement>(sel)]
const sheetTitles = () => $$('[role="dialog"] .lv-sheet-title').map((h) => h.textContent)
const front = () => $('[data-webhook-stage] .is-front')?.getAttribute('data-pane')
const card = (r: WebhookPublic) => $(`[data-webhook-card="${r.id}"]`) as HTMLElement
const field = (name: string) => $<HTMLInputElement>(`[data-pane="edit"] [data-field="${name}"]`) as HTMLInputElement
const disabled = (el: Element | null) => el !== null && el.matches(':disabled')

async function click(el: Element | null): Promise<void> {
  expect(el).not.toBeNull()
  ;(el as HTMLElement).click()
  await flushPromises()
}

async function type(el: HTMLInputElement, text: string): Promise<void> {
  el.value = text
  el.dispatchEvent(new Event('input'))
  await flushPromises()
}

async function openManager(robots: WebhookPublic[] | null, request?: Parameters<typeof openWebhookDialog>[0]): Promise<void> {
  if (robots) fakeCore(robots)
  mounted ??= mountInFrame(WebhookHost, {})
  openWebhookDialog(request)
  await vi.waitFor(() => expect($('[data-webhook-stage]')).not.toBeNull(), { timeout: 15_000 })
  await flushPromises()
}

/** A promise the test settles by hand. */
function gate<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

beforeEach(() => {
  resetBridge()
  resetToasts()
  resetFakeCanvas()
  changes = 0
  stopChanges = onWebhooksChanged(() => (changes += 1))
})
afterEach(() => {
  stopChanges()
  closeWebhookDialog()
  mounted?.frame.unmount()
  mounted = undefined
  document.body.innerHTML = ''
})

describe('opening', () => {
  it.each([
    ['the list by default', undefined, 'list', '群机器人'],
    ['"create": a new WeCom robot', { view: 'create' }, 'edit', '添加机器人'],
    ['"edit" of a saved robot', { view: 'edit', id: robot(2).id }, 'edit', '编辑：群2'],
    ['"edit" of a robot no longer saved: the list', { view: 'edit', id: robot(9).id }, 'list', '群机器人'],
    ['"edit" without an id: the list', { view: 'edit' }, 'list', '群机器人'],
  ] as const)('%s', async (_n, request, pane, title) => {
    await openManager([robot(1), robot(2)], request)
    expect(front()).toBe(pane)
    expect(sheetTitles()).toEqual([title])
    expect(callsOf('list_webhooks')).toHaveLength(1)
    if (pane === 'edit') expect($('[data-platform="wecom"]')?.getAttribute('aria-pressed')).toBe('true')
    // The done control shows on the list only.
    expect($('.lv-sheet-done') !== null).toBe(pane === 'list')
  })

  it('at 20 robots the add button is disabled with its tooltip, and "create" stays on the list after the toast', async () => {
    await openManager(
      Array.from({ length: 20 }, (_, i) => robot(i)),
      { view: 'create' },
    )
    expect(toasts.error).toEqual(['群机器人最多 20 个'])
    expect(front()).toBe('list')
    expect($('[data-webhook-count]')?.textContent?.trim()).toBe('20 / 20')
    expect(disabled($('[data-webhook-add]'))).toBe(true)
    const tip = mounted!.frame.findAllComponents({ name: 'UiTooltip' }).find((t) => t.find('[data-webhook-add]').exists())
    expect(tip?.props()).toMatchObject({ text: '最多 20 个', disabled: false })
  })

  it('a failed reload keeps the previous list; a request made while open waits for the next opening', async () => {
    await openManager([robot(1)])
    core.listError = '读取群机器人失败: Permission denied (os error 13)'
    openWebhookDialog({ view: 'create' })
    await flushPromises()
    expect(front()).toBe('list')
    closeWebhookDialog()
    await flushPromises()
    openWebhookDialog({ view: 'list' })
    await flushPromises()
    expect(toasts.error).toEqual(['读取群机器人失败: Permission denied (os error 13)'])
    expect($$('[data-webhook-card]')).toHaveLength(1)
  })

  it('closed from the edit pane, it opens again on the list', async () => {
    await openManager([robot(1)], { view: 'edit', id: robot(1).id })
    closeWebhookDialog()
    await flushPromises()
    openWebhookDialog({ view: 'list' })
    await flushPromises()
    expect(front()).toBe('list')
  })

  it('closing from the edit pane goes back to the list; from the list it closes the manager', async () => {
    await openManager([robot(1)], { view: 'edit', id: robot(1).id })
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()
    expect(front()).toBe('list')
    expect(webhookDialogState.open).toBe(true)
    await click($('.lv-sheet-done'))
    expect(webhookDialogState.open).toBe(false)
  })

  it('shows the empty state with one button per platform, each adding a robot of it', async () => {
    await openManager([])
    const empty = $('[data-webhook-empty]') as HTMLElement
    expect(empty.querySelector('h2')?.textContent).toBe('还没有机器人')
    expect(empty.querySelector('p')?.textContent?.trim()).toBe('在飞书、钉钉或企微的群里加自定义机器人，再到这里保存。')
    expect($$('[data-webhook-add-platform]').map((b) => b.textContent?.replace(/\s/g, ''))).toEqual(['企企业微信', '飞飞书', '钉钉钉'])
    await click($('[data-webhook-add-platform="dingtalk"]'))
    expect(front()).toBe('edit')
    expect($('[data-platform="dingtalk"]')?.getAttribute('aria-pressed')).toBe('true')
    expect(field('secret')).not.toBeNull()
  })
})

describe('the cards', () => {
  it('show badge, name, label, pills and the last test; no image test without images', async () => {
    const at = new Date(2024, 0, 2, 3, 4).getTime()
    await openManager([
      robot(1, { lastTest: { ok: true, at, message: '已发到群里' } }),
      robot(2, { platform: 'feishu', canSendImages: false, lastTest: { ok: false, at, message: '' } }),
    ])
    const [a, b] = [card(robot(1)), card(robot(2))]
    expect(a.querySelector('[data-platform-mark]')?.textContent?.trim()).toBe('企')
    expect(a.querySelector('[data-card-platform]')?.textContent).toBe('企微')
    expect([...a.querySelectorAll('[data-pill]')].map((p) => p.textContent)).toEqual(['文字', '图片'])
    expect(a.querySelector('[data-last-test]')?.textContent?.trim()).toBe('测试成功 · 01-02 03:04')
    expect(a.querySelector('[data-card-image-menu]')?.getAttribute('aria-label')).toBe('测试图片')
    expect([...b.querySelectorAll('[data-pill]')].map((p) => p.textContent)).toEqual(['文字', '图片未开通'])
    expect(b.querySelector('[data-last-test]')?.textContent?.trim()).toBe('测试失败 · 未成功')
    expect(b.querySelector('[data-card-image-menu]')).toBeNull()
    expect($('[data-webhook-footer]')?.textContent?.trim()).toBe(
      '本机直连飞书 / 钉钉 / 企微官方地址，不经中转站。Webhook 和密钥只写进系统凭据库，界面只显示是否已保存。',
    )
  })

  it('a text test sends only the saved fields with record, reloads, announces, and disables every card meanwhile', async () => {
    const r = robot(1, { name: '日报群', keyword: '日报' })
    await openManager([r, robot(2)])
    const held = gate<TestResult>()
    core.test = () => held.promise
    await click(card(r).querySelector('[data-card-test]'))
    for (const c of $$('[data-webhook-card]')) {
      for (const b of c.querySelectorAll('button')) expect(disabled(b)).toBe(true)
    }
    expect($$('[data-card-spinner]').map((s) => s.closest('[data-webhook-card]'))).toEqual([card(r)])
    expect(disabled($('[data-webhook-add]'))).toBe(true)
    const [input] = callsOf('test_webhook').map((a) => a.input as Record<string, unknown>)
    expect(Object.keys(input).sort()).toEqual(['id', 'keyword', 'kind', 'name', 'platform', 'record', 'text'])
    expect(input).toMatchObject({ id: r.id, name: '日报群', platform: 'wecom', keyword: '日报', kind: 'text', record: true })
    expect(String(input.text)).toMatch(/^Lumavesta 测试消息 · \d\d-\d\d \d\d:\d\d$/)

    core.robots[0].lastTest = { ok: false, at: Date.now(), message: '关键词不匹配' }
    held.resolve({ ok: false, steps: [{ label: '发到群里', ok: false, message: '关键词不匹配' }] })
    await flushPromises()
    expect(card(r).querySelector('[data-last-test]')?.textContent?.trim()).toBe('测试失败 · 关键词不匹配')
    expect(changes).toBe(1)
    expect($$('[data-card-spinner]')).toEqual([])
    expect(disabled(card(r).querySelector('[data-card-test]'))).toBe(false)
  })

  it('an image test from the menu sends the test picture of the platform and removes it', async () => {
    await openManager([FEISHU_APP, robot(1)])
    core.test = () => ({ ok: true, steps: [] })
    const trigger = card(FEISHU_APP).querySelector('[data-card-image-menu]') as HTMLElement
    trigger.click()
    await flushPromises()
    await click($('[data-card-test-image]'))
    await flushPromises()
    expect(callsOf('save_local_file')).toMatchObject([{ suggestedName: 'webhook-test.png', subdirectory: 'webhook-tmp' }])
    expect(callsOf('test_webhook')[0].input).toMatchObject({ id: FEISHU_APP.id, kind: 'image', record: true, imagePath: '/data/webhook-tmp/webhook-test.png' })
    expect(callsOf('delete_app_data_file')).toEqual([{ path: '/data/webhook-tmp/webhook-test.png' }])
    expect(changes).toBe(1)
  })

  it('Escape closes the image menu alone and gives the focus back to its button', async () => {
    await openManager([FEISHU_APP])
    const trigger = card(FEISHU_APP).querySelector('[data-card-image-menu]') as HTMLElement
    trigger.focus()
    trigger.click()
    await flushPromises()
    expect($('[data-card-menu]')).not.toBeNull()
    document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    await flushPromises()
    expect($('[data-card-menu]')).toBeNull()
    expect(sheetTitles()).toEqual(['群机器人'])
    expect(document.activeElement).toBe(trigger)
  })

  it.each([
    ['a rejected test', () => (core.test = () => Promise.reject('请先保存 Webhook')), '请先保存 Webhook', 1],
    ['a test picture that cannot be drawn', () => setCanvasAvailable(false), '画布不可用', 0],
  ])('%s shows its text as a toast, announces nothing and leaves no picture', async (_n, arrange, text, pictures) => {
    await openManager([robot(1)])
    arrange()
    const trigger = card(robot(1)).querySelector('[data-card-image-menu]') as HTMLElement
    trigger.click()
    await flushPromises()
    await click($('[data-card-test-image]'))
    expect(toasts.error).toEqual([text])
    expect(changes).toBe(0)
    expect(callsOf('delete_app_data_file')).toHaveLength(pictures)
    expect(callsOf('test_webhook')).toHaveLength(pictures)
    expect(disabled(card(robot(1)).querySelector('[data-card-test]'))).toBe(false)
  })
})

describe('the edit pane', () => {
  it('tests the draft without recording, shows the steps, and the next save carries the test', async () => {
    await openManager([FEISHU_APP], { view: 'edit', id: FEISHU_APP.id })
    await type(field('appSecret'), ' new-secret ')
    core.test = () => ({
      ok: true,
      steps: [
        { label: '获取凭证', ok: true },
        { label: '上传图片', ok: true },
        { label: '发到群里', ok: true },
      ],
    })
    await click($('[data-pane-test="image"]'))
    const input = callsOf('test_webhook')[0].input as Record<string, unknown>
    expect(input).toStrictEqual({
      id: FEISHU_APP.id,
      name: '飞书群',
      platform: 'feishu',
      keyword: '',
      app: { appId: 'cli_7', appSecret: 'new-secret' },
      kind: 'image',
      record: false,
      imagePath: '/data/webhook-tmp/webhook-test.png',
    })
    expect($$('[data-test-result] li').map((l) => l.textContent?.trim())).toEqual(['✓ 获取凭证', '✓ 上传图片', '✓ 发到群里'])
    expect(callsOf('delete_app_data_file')).toEqual([{ path: '/data/webhook-tmp/webhook-test.png' }])
    // An edit-pane test changes no card until the robot is saved.
    expect(changes).toBe(0)
    await click($('[data-webhook-save]'))
    const draft = callsOf('save_webhook')[0].input as { lastTest: { ok: boolean; at: number; message: string } }
    expect(draft.lastTest).toMatchObject({ ok: true, message: '已发到群里' })
    expect(Math.abs(draft.lastTest.at - Date.now())).toBeLessThan(60_000)
    expect(front()).toBe('list')
    expect(changes).toBe(1)
    expect(card(FEISHU_APP).querySelector('[data-last-test]')?.textContent?.trim()).toMatch(/^测试成功 · \d\d-\d\d \d\d:\d\d$/)
  })

  it.each([
    [
      'a failed step',
      () => ({ ok: false, steps: [{ label: '获取凭证', ok: true }, { label: '上传图片', ok: false, message: '应用没开通图片权限' }] }),
      ['✓ 获取凭证', '✕ 上传图片 · 应用没开通图片权限'],
      '应用没开通图片权限',
    ],
    ['a failure without a message', () => ({ ok: false, steps: [] }), [], '测试失败'],
    ['a rejected call', () => Promise.reject('这个地址不是飞书 / 钉钉 / 企微的官方机器人'), ['✕ 发到群里 · 这个地址不是飞书 / 钉钉 / 企微的官方机器人'], '这个地址不是飞书 / 钉钉 / 企微的官方机器人'],
  ])('%s becomes the result lines and the pending last test', async (_n, reply, lines, message) => {
    await openManager([robot(1)], { view: 'create' })
    await type(field('name'), '新群')
    core.test = reply as Core['test']
    await click($('[data-pane-test="text"]'))
    expect(callsOf('test_webhook')[0].input).toMatchObject({ kind: 'text', record: false, name: '新群', platform: 'wecom', app: null })
    expect($$('[data-test-result] li').map((l) => l.textContent?.trim())).toEqual(lines)
    expect(toasts.error).toEqual([])
    await click($('[data-webhook-save]'))
    expect((callsOf('save_webhook')[0].input as { lastTest: unknown }).lastTest).toMatchObject({ ok: false, message })
  })

  it('while a test runs, every control that starts something is disabled', async () => {
    await openManager([FEISHU_APP], { view: 'edit', id: FEISHU_APP.id })
    const held = gate<TestResult>()
    core.test = () => held.promise
    await click($('[data-pane-test="text"]'))
    const pane = $('[data-pane="edit"]') as HTMLElement
    const controls = [
      ...pane.querySelectorAll('[data-webhook-back], [data-platform], input, [data-field="imageOn"], [data-pane-test], [data-webhook-cancel], [data-webhook-save]'),
    ]
    expect(controls.length).toBeGreaterThan(12)
    expect(controls.filter((c) => !disabled(c)).map((c) => c.outerHTML)).toEqual([])
    expect(pane.querySelector('[data-pane-test="text"] .animate-spin')).not.toBeNull()
    await click($('[data-webhook-save]'))
    expect(callsOf('save_webhook')).toEqual([])
    held.resolve({ ok: true, steps: [{ label: '发到群里', ok: true }] })
    await flushPromises()
    expect(controls.filter((c) => disabled(c))).toEqual([])
  })

  it('an image test cannot start for a Feishu form without App ID; the button says why', async () => {
    await openManager([robot(1)], { view: 'create' })
    await click($('[data-platform="feishu"]'))
    expect(disabled($('[data-pane-test="image"]'))).toBe(true)
    const tip = mounted!.frame.findAllComponents({ name: 'UiTooltip' }).find((t) => t.find('[data-pane-test="image"]').exists())
    expect(tip?.props()).toMatchObject({ text: '填应用凭证后可发图', disabled: false })
    await click($('[data-field="imageOn"]'))
    await type(field('appId'), 'cli_1')
    await type(field('appSecret'), 's')
    expect(disabled($('[data-pane-test="image"]'))).toBe(false)
  })

  it('a platform switch empties the credentials and the "saved" placeholders, and says so until reopened', async () => {
    const dt = robot(3, { platform: 'dingtalk', hasSecret: true, hasAppSecret: true, app: { appId: 'k', robotCode: 'r', conversationId: 'cid' } })
    await openManager([dt], { view: 'edit', id: dt.id })
    expect($('[data-webhook-label]')?.textContent).toBe('Webhook（选填）')
    expect([field('url').placeholder, field('secret').placeholder, field('appSecret').placeholder]).toEqual([
      '已保存，留空保持不变',
      '已保存，留空保持不变',
      '已保存，留空保持不变',
    ])
    expect($('[data-platform-changed]')).toBeNull()
    await click($('[data-platform="feishu"]'))
    expect($('[data-platform-changed]')?.textContent).toBe('换了平台，请重新填写 Webhook')
    expect([field('url').placeholder, field('secret').placeholder, field('appId')]).toEqual(['', '', null])
    await click($('[data-platform="dingtalk"]'))
    expect([field('url').placeholder, field('secret').placeholder, field('appId')]).toEqual(['', '', null])
    expect($('[data-webhook-label]')?.textContent).toBe('Webhook')
    await click($('[data-platform="wecom"]'))
    expect(field('secret')).toBeNull()
    expect($('[data-wecom-note]')?.textContent).toBe('企微不用额外配置。超过 2MB 或不是 JPG / PNG 的图会自动压缩成 JPG 再发。')
    await click($('[data-webhook-save]'))
    expect(callsOf('save_webhook')[0].input).toStrictEqual({
      id: dt.id,
      name: '群3',
      platform: 'wecom',
      keyword: '',
      app: null,
    })
    await click(card(dt).querySelector('[data-card-edit]'))
    expect($('[data-platform-changed]')).toBeNull()
  })

  it('a saved robot\'s stored last test is the pending one until a new test', async () => {
    const stored = { ok: false, at: 1_700_000_000_000, message: '关键词不匹配' }
    await openManager([robot(1, { lastTest: stored })], { view: 'edit', id: robot(1).id })
    await click($('[data-webhook-save]'))
    expect((callsOf('save_webhook')[0].input as { lastTest: unknown }).lastTest).toEqual(stored)
  })

  it('a failed save keeps the pane and the form; the toast shows the core\'s text', async () => {
    await openManager([robot(1)], { view: 'create' })
    await type(field('name'), '设计群')
    await type(field('url'), 'https://example.com/hook')
    core.saveError = '这个地址不是飞书 / 钉钉 / 企微的官方机器人'
    await click($('[data-webhook-save]'))
    expect(toasts.error).toEqual(['这个地址不是飞书 / 钉钉 / 企微的官方机器人'])
    expect(front()).toBe('edit')
    expect([field('name').value, field('url').value]).toEqual(['设计群', 'https://example.com/hook'])
    expect(changes).toBe(0)
    expect(disabled($('[data-webhook-save]'))).toBe(false)
  })
})

describe('turning image sending off', () => {
  it('asks first when an app secret is saved; cancelling keeps it on, confirming clears the fields and saves app null', async () => {
    await openManager([FEISHU_APP], { view: 'edit', id: FEISHU_APP.id })
    await click($('[data-field="imageOn"]'))
    expect(sheetTitles()).toEqual(['编辑：飞书群', '关闭发图片'])
    expect($('[data-confirm="image-off"] p')?.textContent).toBe('关闭后会删除已保存的 App Secret')
    await click($('[data-confirm="image-off"] [data-confirm-cancel]'))
    expect(sheetTitles()).toEqual(['编辑：飞书群'])
    expect($('[data-field="imageOn"]')?.getAttribute('aria-checked')).toBe('true')
    expect(field('appId').value).toBe('cli_7')

    await click($('[data-field="imageOn"]'))
    await click($('[data-confirm="image-off"] [data-confirm-ok]'))
    expect($('[data-field="imageOn"]')?.getAttribute('aria-checked')).toBe('false')
    expect(field('appId')).toBeNull()
    await click($('[data-field="imageOn"]'))
    expect(field('appId').value).toBe('')
    await click($('[data-field="imageOn"]'))
    // Off again asks again: the secret is still saved until the next save.
    expect(sheetTitles()).toEqual(['编辑：飞书群', '关闭发图片'])
    await click($('[data-confirm="image-off"] [data-confirm-ok]'))
    await click($('[data-webhook-save]'))
    expect((callsOf('save_webhook')[0].input as { app: unknown }).app).toBeNull()
  })

  it('without a saved secret just turns it off', async () => {
    const r = robot(8, { platform: 'feishu', app: { appId: 'cli_8' } })
    await openManager([r], { view: 'edit', id: r.id })
    await click($('[data-field="imageOn"]'))
    expect(sheetTitles()).toEqual(['编辑：群8'])
    expect($('[data-field="imageOn"]')?.getAttribute('aria-checked')).toBe('false')
  })
})

describe('deleting', () => {
  it('asks with the name, deletes once while busy, reloads and announces', async () => {
    await openManager([robot(1), robot(2)])
    await click(card(robot(2)).querySelector('[data-card-delete]'))
    expect(sheetTitles()).toEqual(['群机器人', '删除机器人'])
    expect($('[data-confirm="delete"] p')?.textContent).toBe('删除「群2」后，画布上还指向它的节点会发不出去。')
    const held = gate<null>()
    handle('delete_webhook', async ({ id }) => {
      await held.promise
      core.robots = core.robots.filter((r) => r.id !== id)
      return null
    })
    await click($('[data-confirm="delete"] [data-confirm-ok]'))
    expect(disabled($('[data-confirm="delete"] [data-confirm-ok]'))).toBe(true)
    await click($('[data-confirm="delete"] [data-confirm-ok]'))
    held.resolve(null)
    await flushPromises()
    expect(callsOf('delete_webhook')).toEqual([{ id: robot(2).id }])
    expect(sheetTitles()).toEqual(['群机器人'])
    expect($$('[data-webhook-card]').map((c) => c.dataset.webhookCard)).toEqual([robot(1).id])
    expect(changes).toBe(1)
  })

  it('a failed delete keeps the confirmation open', async () => {
    await openManager([robot(1)])
    core.deleteError = '请先在「账号 › 群机器人」保存这个机器人'
    await click(card(robot(1)).querySelector('[data-card-delete]'))
    await click($('[data-confirm="delete"] [data-confirm-ok]'))
    expect(toasts.error).toEqual(['请先在「账号 › 群机器人」保存这个机器人'])
    expect(sheetTitles()).toEqual(['群机器人', '删除机器人'])
    expect(changes).toBe(0)
  })
})
