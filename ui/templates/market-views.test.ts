import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { callsOf, handle, memoryStore, resetBridge } from '@/platform/testing/fake-bridge'
import { resetToasts, toasts } from '@/components/ui/testing/toast-recorder'
import type { MarketCard, MarketItem } from './market'
import MarketList from './MarketList.vue'
import MarketPreviewOverlay from './MarketPreviewOverlay.vue'
import SubmissionsOverlay from './SubmissionsOverlay.vue'
import SubmitOverlay from './SubmitOverlay.vue'
import { pack } from './testing/fixtures'
import type { TemplatePack } from './types'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

let wrapper: VueWrapper | undefined
beforeEach(() => {
  resetBridge()
  resetToasts()
  memoryStore()
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.replaceChildren()
})

const ID = '0f8fad5b-d9cb-469f-a165-70867728950e'
const card = (id: string, extra: Partial<MarketCard> = {}): MarketCard => ({ id, name: `名${id}`, inputCount: 1, engine: { minApp: '' }, likeCount: 3, ...extra })
const listProps = { items: [] as MarketCard[], query: '', appearKey: 0, loading: false, error: '', searched: false }

describe('the market list', () => {
  it('shows each state from its props', async () => {
    const cases: [string, Partial<typeof listProps> & { ready?: boolean; nextCursor?: string | null }, string[], string[]][] = [
      ['not ready: only the search bar', { ready: false, error: 'x', items: [card('a')] }, ['[data-market-search]'], ['[data-market-error]', '[data-market-wall]']],
      ['an error without cards', { error: '连不上模板市场' }, ['[data-market-error]', '[data-market-retry]'], ['[data-market-wall]', '[data-market-loading]']],
      ['an e-mail error: no retry', { error: '请重新验证邮箱' }, ['[data-market-error]'], ['[data-market-retry]']],
      ['an error keeps the cards under a banner', { error: '名称重复', items: [card('a')] }, ['[data-market-banner]', '[data-market-wall]'], ['[data-market-error]']],
      ['nothing found for a query', { searched: true }, ['[data-market-no-match]'], ['[data-market-empty]']],
      ['nothing on the market', {}, ['[data-market-empty]'], ['[data-market-no-match]', '[data-market-more]']],
      ['loading', { loading: true }, ['[data-market-loading]'], ['[data-market-empty]', '[data-market-more]']],
      ['a further page', { items: [card('a')], nextCursor: 'c2' }, ['[data-market-more]'], []],
    ]
    for (const [what, props, shown, hidden] of cases) {
      const w = mount(MarketList, { props: { ...listProps, ...props } })
      for (const sel of shown) expect(w.find(sel).exists(), `${what}: ${sel}`).toBe(true)
      for (const sel of hidden) expect(w.find(sel).exists(), `${what}: no ${sel}`).toBe(false)
      w.unmount()
    }
  })

  it('a card shows likes and tags, a not-listed one neither; a click opens it', async () => {
    const w = mount(MarketList, { props: { ...listProps, items: [card('a', { tags: [{ name: '海报' }], likeCount: 12_000 }), card('b', { preview: true, tags: [{ name: '海报' }] })] } })
    const [a, b] = w.findAll('[data-market-card]')
    expect(a.find('[data-like-count]').text()).toBe('1w')
    expect(a.find('[data-tag-row]').text()).toBe('海报')
    expect(b.text()).toContain('尚未上架')
    expect(b.find('[data-like-count]').exists()).toBe(false)
    expect(b.find('[data-tag-row]').exists()).toBe(false)
    await b.trigger('click')
    expect(w.emitted('open')).toEqual([[{ id: 'b', origin: null }]])
  })
})

describe('the preview', () => {
  const item = (engine: MarketItem['engine'], extra: Partial<MarketItem> = {}): MarketItem => ({ id: ID, name: '猫', summary: '说明文字', engine, likeCount: 2, ...extra })

  it('offers "添加到本机" only to what this build can run', async () => {
    const cases: [MarketItem['engine'], boolean][] = [
      [{ minApp: '' }, true],
      [{ minApp: '0.1.4' }, true],
      [{ minApp: '0.1' }, true],
      [{ minApp: '0.0.9' }, true],
      [{ minApp: '0.1.5' }, false],
      [{ minApp: '1' }, false],
      [{ minApp: '', nodeTypes: ['input.image', ''] }, true],
      [{ minApp: '', nodeTypes: ['input.image', 'video.magic'] }, false],
    ]
    for (const [engine, ok] of cases) {
      const w = mount(MarketPreviewOverlay, { props: { detail: item(engine), origin: null }, attachTo: document.body })
      await flushPromises()
      const add = document.querySelector('[data-preview-add]') as HTMLButtonElement
      expect(add.disabled, JSON.stringify(engine)).toBe(!ok)
      expect(!!document.querySelector('[data-preview-needs-app]'), JSON.stringify(engine)).toBe(!ok)
      w.unmount()
    }
  })

  it('a not-listed item shows "尚未上架" instead of tags and likes', async () => {
    wrapper = mount(MarketPreviewOverlay, { props: { detail: item({ minApp: '' }, { preview: true, tags: [{ name: 't' }] }), origin: null }, attachTo: document.body })
    await flushPromises()
    expect(document.querySelector('[data-preview-unlisted]')?.textContent).toBe('尚未上架')
    expect(document.querySelector('[data-market-preview] [data-tag-row]')).toBeNull()
    expect(document.querySelector('[data-market-preview] [data-like-count]')).toBeNull()
  })

  it('Escape closes, unless the image editor holds the key', async () => {
    vi.useFakeTimers()
    try {
      wrapper = mount(MarketPreviewOverlay, { props: { detail: item({ minApp: '' }), origin: null }, attachTo: document.body })
      document.documentElement.classList.add('is-image-editor-open')
      const { isImageEditorOpen } = await import('@/files/editor-state')
      const editorOpen = isImageEditorOpen()
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }))
      await vi.advanceTimersByTimeAsync(1000)
      expect(wrapper.emitted('close')).toBeUndefined()
      expect(editorOpen).toBe(true)
      document.documentElement.classList.remove('is-image-editor-open')
      const esc = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true })
      window.dispatchEvent(esc)
      expect(esc.defaultPrevented).toBe(true)
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }))
      await vi.advanceTimersByTimeAsync(1000)
      expect(wrapper.emitted('close')).toEqual([[]])
    } finally {
      vi.useRealTimers()
    }
  })

  it('a failed install shows its text and the preview stays', async () => {
    handle('template_market_download', () => {
      throw '下载模板失败'
    })
    wrapper = mount(MarketPreviewOverlay, { props: { detail: item({ minApp: '' }), origin: null }, attachTo: document.body })
    await flushPromises()
    ;(document.querySelector('[data-preview-add]') as HTMLButtonElement).click()
    await flushPromises()
    expect(toasts.error).toEqual(['下载模板失败'])
    expect(wrapper.emitted('installed')).toBeUndefined()
    expect(wrapper.emitted('close')).toBeUndefined()
  })
})

describe('the publishing dialogs', () => {
  const template = (extra: Partial<TemplatePack> = {}) =>
    pack('t1', { name: '海报', summary: '说明', inputs: [{ id: 'i', label: 'l', type: 'text', list: false, required: true, bind: { target: 'studio', field: 'prompt' } }], ...extra })

  function account(profile: unknown, session: unknown, submissions: unknown = { items: [] }): void {
    handle('account_get', () => {
      if (profile instanceof Error) throw '读取失败'
      return profile
    })
    handle('template_session', () => {
      if (session instanceof Error) throw '会话失败'
      return session
    })
    handle('template_my_submissions', () => {
      if (submissions instanceof Error) throw '连不上模板市场'
      return submissions
    })
  }

  const blocker = () => document.querySelector('[data-submit-blocker]')?.textContent ?? ''
  const confirmDisabled = () => (document.querySelector('[data-submit-confirm]') as HTMLButtonElement).disabled

  it('shows the first reason that applies, as the checks come in', async () => {
    const remote = { mode: 'remote', email: 'a@b.c', nickname: '' }
    const cases: [string, unknown, unknown, unknown, Partial<TemplatePack>, string][] = [
      ['local mode', { mode: 'local', email: '' }, { ok: true }, undefined, {}, '本地模式不能投稿'],
      ['no profile', new Error(), { ok: true }, undefined, {}, '先到账号页验证邮箱'],
      ['no session', remote, { ok: false }, undefined, {}, '请重新验证邮箱'],
      ['a failed session check', remote, new Error(), undefined, {}, '请重新验证邮箱'],
      ['pending on the service by id', remote, { ok: true }, { items: [{ id: 's1', name: '别的', status: 'pending' }] }, { submission: { id: 's1', status: 'rejected', updatedAt: 1 } }, '已有一份在审'],
      ['pending on the service by name', remote, { ok: true }, { items: [{ id: 'x', name: '海报', status: 'pending' }] }, {}, '已有一份在审'],
      // The service's word on the template's own submission wins over the stored one.
      ['withdrawn on the service though pending locally', remote, { ok: true }, { items: [{ id: 's1', name: '海报', status: 'withdrawn' }] }, { submission: { id: 's1', status: 'pending', updatedAt: 1 } }, ''],
      ['pending locally, not listed', remote, { ok: true }, { items: [] }, { submission: { id: 's1', status: 'pending', updatedAt: 1 } }, '已有一份在审'],
      ['a failed list keeps the guess', remote, { ok: true }, new Error(), {}, ''],
      ['the pack itself', remote, { ok: true }, undefined, { summary: ' ' }, '先补说明'],
      ['nothing blocks', remote, { ok: true }, { items: [{ id: 'x', name: '海报', status: 'approved' }] }, {}, ''],
    ]
    for (const [what, profile, session, subs, extra, want] of cases) {
      account(profile, session, subs)
      const w = mount(SubmitOverlay, { props: { open: true, pack: template(extra) }, attachTo: document.body })
      expect(blocker(), `${what}: before the checks`).toBe('先到账号页验证邮箱')
      await flushPromises()
      expect(blocker(), what).toBe(want)
      expect(confirmDisabled(), what).toBe(want !== '')
      w.unmount()
    }
  })

  it('confirm submits, says "已送审" and closes; a failure stays with its toast', async () => {
    account({ mode: 'remote', email: 'a@b.c' }, { ok: true })
    memoryStore({ 'templates.json': { version: 1, items: [template()] } })
    let fail = true
    handle('template_submit', () => {
      if (fail) throw '名称重复'
      return { status: 'pending', submissionId: 'sub-1' }
    })
    wrapper = mount(SubmitOverlay, { props: { open: true, pack: template({ flags: { confirmAutoPass: true, maxDelaySec: 5, networkNodes: 0 } }) }, attachTo: document.body })
    await flushPromises()
    expect(document.querySelector('[data-submit-hints]')?.textContent).toBe('有人工确认，模板运行时会自动通过有延时，最长 5 秒')
    ;(document.querySelector('[data-submit-confirm]') as HTMLButtonElement).click()
    await flushPromises()
    expect(toasts.error).toEqual(['名称重复'])
    expect(wrapper.emitted('close')).toBeUndefined()
    fail = false
    ;(document.querySelector('[data-submit-confirm]') as HTMLButtonElement).click()
    await flushPromises()
    expect(toasts.success).toEqual(['已送审'])
    expect(wrapper.emitted('submitted')).toEqual([[]])
    expect(wrapper.emitted('close')).toEqual([[]])
    expect(callsOf('template_submit')).toHaveLength(2)
  })

  it('lists submissions with their status, the reason of a rejection, and withdraws a pending one', async () => {
    let items = [
      { id: 's1', name: '一', status: 'pending' },
      { id: 's2', name: '二', status: 'rejected', rejectReason: '封面模糊' },
      { id: 's3', name: '三', status: 'approved' },
      { id: 's4', name: '四', status: 'frozen' },
    ]
    handle('template_my_submissions', () => ({ items }))
    handle('template_withdraw', ({ id }) => {
      items = items.map((s) => (s.id === id ? { ...s, status: 'withdrawn' } : s))
      return { ok: true }
    })
    const sub = (id: string, status: string) => ({ submission: { id, status, updatedAt: 1 } })
    const files = memoryStore({
      'templates.json': { version: 1, items: [pack('t1', sub('s1', 'pending')), pack('t2', sub('s2', 'pending')), pack('t3', sub('s9', 'pending'))] },
    })
    const stored = () => (files.get('templates.json') as { items: TemplatePack[] }).items.map((t) => t.submission?.status)
    wrapper = mount(SubmissionsOverlay, { props: { open: true }, attachTo: document.body })
    await flushPromises()
    // The list read is taken into the templates it names; an unlisted one keeps its own.
    expect(stored()).toEqual(['pending', 'rejected', 'pending'])
    expect(wrapper.emitted('synced')).toHaveLength(1)
    const rows = () => [...document.querySelectorAll('[data-submission]')].map((r) => r.textContent?.trim())
    expect(rows()).toEqual(['一审核中撤回', '二已退回封面模糊', '三已上架', '四frozen'])
    expect(document.querySelectorAll('[data-withdraw]')).toHaveLength(1)
    ;(document.querySelector('[data-withdraw]') as HTMLButtonElement).click()
    await flushPromises()
    expect(callsOf('template_withdraw')).toEqual([{ id: 's1' }])
    expect(toasts.success).toEqual(['已撤回'])
    expect(rows()[0]).toBe('一已撤回')
    expect(document.querySelectorAll('[data-withdraw]')).toHaveLength(0)
    expect(stored()).toEqual(['withdrawn', 'rejected', 'pending'])
    expect(wrapper.emitted('synced')).toHaveLength(2)
  })

  it('a withdrawal is taken into the template even when the list cannot be read again', async () => {
    let reads = 0
    handle('template_my_submissions', () => (++reads === 1 ? { items: [{ id: 's1', name: '一', status: 'pending' }] } : Promise.reject('连不上模板市场')))
    handle('template_withdraw', () => ({ ok: true }))
    const files = memoryStore({ 'templates.json': { version: 1, items: [pack('t1', { submission: { id: 's1', status: 'pending', updatedAt: 1 } })] } })
    wrapper = mount(SubmissionsOverlay, { props: { open: true }, attachTo: document.body })
    await flushPromises()
    ;(document.querySelector('[data-withdraw]') as HTMLButtonElement).click()
    await flushPromises()
    expect(document.querySelector('[data-submissions-error]')?.textContent).toBe('连不上模板市场')
    expect((files.get('templates.json') as { items: TemplatePack[] }).items[0].submission?.status).toBe('withdrawn')
  })

  it('an empty list and a failed read', async () => {
    handle('template_my_submissions', () => ({ items: [] }))
    wrapper = mount(SubmissionsOverlay, { props: { open: true }, attachTo: document.body })
    await flushPromises()
    expect(document.querySelector('[data-submissions-empty]')?.textContent).toBe('还没有投稿。')
    wrapper.unmount()
    handle('template_my_submissions', () => {
      throw '请重新验证邮箱'
    })
    wrapper = mount(SubmissionsOverlay, { props: { open: true }, attachTo: document.body })
    await flushPromises()
    expect(document.querySelector('[data-submissions-error]')?.textContent).toBe('请重新验证邮箱')
    expect(document.querySelector('[data-submission]')).toBeNull()
  })
})
