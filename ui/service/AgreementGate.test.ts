import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import type * as Agreement from './agreement'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

let bridge: typeof FakeBridge
let a: typeof Agreement
let files: Map<string, unknown>
let wrapper: VueWrapper | undefined

const PUBLISHED = new Date(2025, 2, 9, 12).getTime()
const remoteDoc = (version: number) => ({
  version,
  title: '  服务协议  ',
  body: `<p>第 ${version} 版，见 <a href="https://example.com/terms">条款</a>。</p>`,
  publishedAt: PUBLISHED,
})

/** Fresh modules; import what the test shares with the gate (toasts, guards) after this. */
async function fresh(): Promise<void> {
  bridge = await freshBridge()
  a = await import('./agreement')
}

async function open(opts: { stored?: unknown; remote?: boolean; fetched?: unknown; reuse?: boolean } = {}) {
  if (!opts.reuse) await fresh()
  const AgreementGate = (await import('./AgreementGate.vue')).default
  files = bridge.memoryStore(opts.stored ? { 'agreement.json': opts.stored } : {})
  bridge.handle('catalog_has_remote', () => opts.remote ?? false)
  bridge.handle('fetch_agreement', () => {
    if (opts.fetched === undefined) throw '拉取用户协议失败 (503)'
    return opts.fetched
  })
  bridge.handle('quit_app', () => null)
  bridge.handle('open_external_url', () => null)
  wrapper = mount(AgreementGate, { attachTo: document.body })
  await a.startAgreementGate()
  await flushPromises()
  return wrapper
}

const panel = () => document.querySelector('[data-agreement-gate] [role="dialog"]')
const text = (sel: string) => document.querySelector(sel)?.textContent?.trim() ?? null
const consent = () => document.querySelector('[data-consent]') as HTMLInputElement
const acceptButton = () => document.querySelector('[data-accept]') as HTMLButtonElement

function escape(target: EventTarget = document.body): KeyboardEvent {
  const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
  target.dispatchEvent(e)
  return e
}

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.replaceChildren()
})

describe('AgreementGate', () => {
  it('a first start in local mode: the built-in text, accepted once the box is ticked', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(1_760_000_000_000)
    await fresh()
    const { frameState } = await import('@/platform/frame-state')
    await open({ reuse: true })
    expect(panel()?.getAttribute('aria-label')).toBe('Lumavesta 用户协议')
    expect(text('[data-kicker]')).toBeNull()
    expect(text('[data-subtitle]')).toBe('请阅读并同意后开始使用')
    expect(text('[data-meta]')).toBeNull()
    expect(document.querySelectorAll('[data-agreement-body] h3')).toHaveLength(9)
    expect(frameState.gateOpen).toBe(true)
    expect(acceptButton().disabled).toBe(true)

    consent().click()
    await flushPromises()
    expect(acceptButton().disabled).toBe(false)
    acceptButton().click()
    await flushPromises()
    expect(files.get('agreement.json')).toEqual({ version: 1, accepted: { version: 1, acceptedAt: 1_760_000_000_000, source: 'bundled' } })
    expect(a.agreementGateState.open).toBe(false)
    expect(frameState.gateOpen).toBe(false)
    vi.useRealTimers()
  })

  it('an update over the running app: kicker, its subtitle, the trimmed title and the date', async () => {
    await open({ remote: true, stored: { version: 1, accepted: { version: 1, acceptedAt: 1, source: 'bundled' } }, fetched: remoteDoc(2) })
    expect(text('[data-kicker]')).toBe('协议已更新')
    expect(text('.agreement-title')).toBe('服务协议')
    expect(text('[data-subtitle]')).toBe('请阅读更新后的内容，同意后继续使用')
    expect(text('[data-meta]')).toBe('2025-03-09')
  })

  it('the service unreachable on a first start: the built-in text with the offline note', async () => {
    await open({ remote: true })
    expect(text('[data-meta]')).toBe('未能连接服务器，显示的是软件内置版本')
    expect(text('[data-kicker]')).toBeNull()
  })

  it('a failed write shows its text and keeps the panel open', async () => {
    await open()
    // the mocked module is the recorder the gate reports to
    const { toasts } = (await import('@/components/ui/toast')) as unknown as typeof import('@/components/ui/testing/toast-recorder')
    bridge.handle('write_data_json', () => {
      throw '写入失败: 磁盘已满'
    })
    consent().click()
    await flushPromises()
    acceptButton().click()
    await flushPromises()
    expect(toasts.error).toEqual(['写入失败: 磁盘已满'])
    expect(panel()).not.toBeNull()
  })

  it('"不同意并退出" quits', async () => {
    await open()
    ;(document.querySelector('[data-decline]') as HTMLButtonElement).click()
    await flushPromises()
    expect(bridge.commandsCalled()).toContain('quit_app')
  })

  it('a link in the body opens in the system browser, never in the page', async () => {
    await open({ remote: true, fetched: remoteDoc(1) })
    const link = document.querySelector('[data-agreement-body] a') as HTMLAnchorElement
    const click = new MouseEvent('click', { bubbles: true, cancelable: true })
    link.dispatchEvent(click)
    expect(click.defaultPrevented).toBe(true)
    await vi.waitFor(() => expect(bridge.callsOf('open_external_url')).toEqual([{ url: 'https://example.com/terms' }]))
  })

  it('owns Escape: the gate stays and neither a sheet below nor another window listener hears it', async () => {
    await fresh()
    const WorkflowOverlay = (await import('@/components/ui/WorkflowOverlay.vue')).default
    const closed = vi.fn()
    const earlier = vi.fn()
    window.addEventListener('keydown', earlier, { capture: true })
    const sheet = mount(defineComponent({ render: () => h(WorkflowOverlay, { open: true, title: '表单', onClose: closed }) }), { attachTo: document.body })
    const later = vi.fn()
    document.addEventListener('keydown', later)
    try {
      await open({ reuse: true })
      const e = escape()
      expect(e.defaultPrevented).toBe(true)
      expect(earlier).not.toHaveBeenCalled()
      expect(closed).not.toHaveBeenCalled()
      expect(later).not.toHaveBeenCalled()
      expect(a.agreementGateState.open).toBe(true)
      ;(document.querySelector('[data-agreement-backdrop]') as HTMLElement).click()
      expect(a.agreementGateState.open).toBe(true)
    } finally {
      window.removeEventListener('keydown', earlier, { capture: true })
      document.removeEventListener('keydown', later)
      sheet.unmount()
    }
  })

  it('the read-only view: one close button, closed by Escape or the backdrop; the box starts unticked again', async () => {
    await open({ stored: { version: 1, accepted: { version: 1, acceptedAt: 1, source: 'bundled' } } })
    expect(panel()).toBeNull()
    a.showAgreementReadonly()
    await flushPromises()
    expect(document.querySelector('[data-consent]')).toBeNull()
    expect(text('[data-close]')).toBe('关闭')
    expect(text('[data-subtitle]')).toBeNull()
    escape()
    expect(a.agreementGateState.open).toBe(false)

    a.showAgreementReadonly()
    await flushPromises()
    ;(document.querySelector('[data-agreement-backdrop]') as HTMLElement).click()
    expect(a.agreementGateState.open).toBe(false)
  })

  it('the check box is unticked whenever the panel opens', async () => {
    const ticked: boolean[] = []
    await open({ remote: true, stored: { version: 1, accepted: { version: 1, acceptedAt: 1, source: 'bundled' } }, fetched: remoteDoc(2) })
    consent().click()
    await flushPromises()
    ticked.push(consent().checked)
    // the gate closes on acceptance; a later read-only view and a new gate start unticked
    acceptButton().click()
    await flushPromises()
    a.showAgreementReadonly()
    await flushPromises()
    a.closeAgreementReadonly()
    a.agreementGateState.readonly = false
    a.agreementGateState.open = true
    await flushPromises()
    ticked.push(consent().checked)
    expect(ticked).toEqual([true, false])
  })
})
