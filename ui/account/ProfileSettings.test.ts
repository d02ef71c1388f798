import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, provide } from 'vue'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { TooltipProvider } from 'reka-ui'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import type { AccountProfile } from '@/service/account'
import { SESSION_END_RECHECK_MS } from './page-state'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))
vi.mock('./avatar', async (orig) => ({
  ...(await orig<typeof import('./avatar')>()),
  // The web view's decoder is not in the test environment; the real one runs end to end.
  makeAvatarJpeg: vi.fn(async () => '/9j/AAAA'),
}))

let bridge: typeof FakeBridge
let wrapper: VueWrapper | undefined
let profile: AccountProfile
let banner: { text: string; kind: string }[]
let events: number
let toasts: { success: string[]; error: string[] }

async function setup(start: Partial<AccountProfile> = {}, opts: { ready?: boolean; cooldown?: unknown } = {}) {
  bridge = await freshBridge()
  bridge.memoryStore()
  profile = { nickname: '小王', email: '', mode: 'remote', ...start }
  bridge.handle('account_get', () => ({ ...profile }))
  bridge.handle('account_avatar_path', () => null)
  bridge.handle('get_catalog_paths', () => ({ dataDir: '/data' }))
  bridge.handle('app_version', () => '0.1.5')
  bridge.handle('feedback_ready', () => ({ ok: opts.ready ?? true }))
  bridge.handle('account_save_nickname', ({ nickname }) => ({ ...(profile = { ...profile, nickname: String(nickname) }) }))
  bridge.handle('account_send_email_code', () => ('cooldown' in opts ? { cooldownSec: opts.cooldown } : {}))
  bridge.handle('account_verify_email_code', ({ email, code }) => {
    if (code !== '482913') throw '验证码不对'
    return { ...(profile = { ...profile, email: String(email), emailVerifiedAt: 1 }) }
  })
  bridge.handle('account_unbind_email', () => ({ ...(profile = { ...profile, email: '' }) }))
  bridge.handle('account_set_avatar', () => '/data/avatar.jpg')
  bridge.handle('account_clear_avatar', () => null)

  const { onAccountChanged } = await import('@/service/account')
  toasts = ((await import('@/components/ui/toast')) as unknown as typeof import('@/components/ui/testing/toast-recorder')).toasts
  banner = []
  events = 0
  onAccountChanged(() => events++)
  return openPage()
}

/** Opens the section as the account page does, on the modules of the running test. */
async function openPage() {
  const { createAccountPage, ACCOUNT_PAGE } = await import('./page-state')
  const { SETTINGS_STATUS } = await import('@/models/settings-status')
  const ProfileSettings = (await import('./ProfileSettings.vue')).default
  const status = { show: (text: string, kind: string) => banner.push({ text, kind }) }
  const page = createAccountPage(status)
  wrapper = mount(
    defineComponent({
      setup() {
        provide(SETTINGS_STATUS, status)
        provide(ACCOUNT_PAGE, page)
        return () => h(TooltipProvider, null, { default: () => h(ProfileSettings) })
      },
    }),
    { attachTo: document.body },
  )
  await page.open()
  await flushPromises()
  return wrapper
}

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.replaceChildren()
  vi.useRealTimers()
})

const sendButton = (w: VueWrapper) => w.get('[data-send-code]')

describe('signing in by e-mail', () => {
  it('send stays disabled for an invalid address, then counts down the given seconds', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] })
    const w = await setup({}, { cooldown: 3 })
    await w.get('[data-email-input]').setValue('wang@qq')
    expect(w.get('[data-email-hint]').text()).toBe('邮箱格式不对')
    expect(sendButton(w).attributes('disabled')).toBeDefined()
    await w.get('[data-email-input]').setValue('wang@qq.com')
    expect(w.find('[data-email-hint]').exists()).toBe(false)
    await sendButton(w).trigger('click')
    await flushPromises()
    expect(bridge.callsOf('account_send_email_code')).toEqual([{ email: 'wang@qq.com' }])
    expect(banner.at(-1)).toEqual({ text: '验证码已发送', kind: 'ok' })
    expect(sendButton(w).text()).toBe('3s')
    expect(sendButton(w).attributes('disabled')).toBeDefined()
    await vi.advanceTimersByTimeAsync(1000)
    expect(sendButton(w).text()).toBe('2s')
    await vi.advanceTimersByTimeAsync(2000)
    expect(sendButton(w).text()).toBe('发送验证码')
    expect(sendButton(w).attributes('disabled')).toBeUndefined()
  })

  it('without cooldownSec the countdown is 60 s', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const w = await setup()
    await w.get('[data-email-input]').setValue('wang@qq.com')
    await sendButton(w).trigger('click')
    await flushPromises()
    expect(sendButton(w).text()).toBe('60s')
    await vi.advanceTimersByTimeAsync(59_000)
    expect(sendButton(w).text()).toBe('1s')
  })

  it.each([
    ['a new address', { email: '' }, 'wang@qq.com'],
    ['the bound address of an expired session', { email: 'li@163.com' }, 'li@163.com'],
  ])('a code sent to %s keeps its address, code field and cooldown across leaving the page', async (_n, start, to) => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    let w = await setup(start, { cooldown: 30, ready: false })
    if (start.email) await w.get('[data-reverify]').trigger('click')
    else await w.get('[data-email-input]').setValue(to)
    await sendButton(w).trigger('click')
    await flushPromises()
    await w.get('[data-code-input]').setValue('4829')
    await vi.advanceTimersByTimeAsync(5000)
    w.unmount()
    await vi.advanceTimersByTimeAsync(10_000)
    w = await openPage()
    expect((w.get('[data-email-input]').element as HTMLInputElement).value).toBe(to)
    expect((w.get('[data-code-input]').element as HTMLInputElement).value).toBe('4829')
    expect(sendButton(w).text()).toBe('15s')
    await w.get('[data-code-input]').setValue('482913')
    await w.get('[data-verify]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('account_verify_email_code')).toEqual([{ email: to, code: '482913' }])
    expect(bridge.callsOf('account_send_email_code')).toEqual([{ email: to }])
  })

  it('"验证并绑定" needs 6 characters; success clears the row, fires the event and says "邮箱已绑定"', async () => {
    const w = await setup({ mode: 'local' })
    await w.get('[data-email-input]').setValue('wang@qq.com')
    await sendButton(w).trigger('click')
    await flushPromises()
    await w.get('[data-code-input]').setValue(' 48291 ')
    expect(w.get('[data-verify]').attributes('disabled')).toBeDefined()
    await w.get('[data-code-input]').setValue('111111')
    await w.get('[data-verify]').trigger('click')
    await flushPromises()
    expect(banner.at(-1)).toEqual({ text: '验证码不对', kind: 'err' })
    expect(events).toBe(0)
    await w.get('[data-code-input]').setValue('482913 ')
    expect(w.get('[data-verify]').attributes('disabled')).toBeUndefined()
    await w.get('[data-verify]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('account_verify_email_code').at(-1)).toEqual({ email: 'wang@qq.com', code: '482913' })
    expect(banner.at(-1)).toEqual({ text: '邮箱已绑定', kind: 'ok' })
    expect(events).toBe(1)
    expect(w.find('[data-code-row]').exists()).toBe(false)
    expect(w.get('[data-email-bound]').text()).toBe('wang@qq.com')
    expect(w.get('[data-profile-footer]').text()).not.toContain('验证邮箱后才能生成。')
  })

  it('editing the address after a code went out takes the code row away until a code goes to the new one', async () => {
    const w = await setup({}, { cooldown: 1 })
    await w.get('[data-email-input]').setValue('wang@qq.com')
    await sendButton(w).trigger('click')
    await flushPromises()
    await w.get('[data-code-input]').setValue('482913')
    // The same address, only blanks around it, keeps the row.
    await w.get('[data-email-input]').setValue(' wang@qq.com ')
    expect(w.find('[data-code-row]').exists()).toBe(true)
    await w.get('[data-email-input]').setValue('li@qq.com')
    expect(w.find('[data-code-row]').exists()).toBe(false)
    // Back to the address the code went to (as the service takes it): the row and its code return.
    await w.get('[data-email-input]').setValue('Wang@QQ.com')
    expect((w.get('[data-code-input]').element as HTMLInputElement).value).toBe('482913')
    await w.get('[data-email-input]').setValue('li@qq.com')
    expect(w.find('[data-code-row]').exists()).toBe(false)
    await vi.waitFor(() => expect(sendButton(w).text()).toBe('发送验证码'), { timeout: 3000 })
    await sendButton(w).trigger('click')
    await flushPromises()
    expect((w.get('[data-code-input]').element as HTMLInputElement).value).toBe('')
    await w.get('[data-code-input]').setValue('482913')
    await w.get('[data-verify]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('account_send_email_code')).toEqual([{ email: 'wang@qq.com' }, { email: 'li@qq.com' }])
    expect(bridge.callsOf('account_verify_email_code')).toEqual([{ email: 'li@qq.com', code: '482913' }])
  })

  it.each([
    ['while the code is valid', 10 * 60_000 - 1000, true],
    ['once its ten minutes are over', 10 * 60_000, false],
  ])('the code row comes back with the address the code went to %s', async (_n, later, back) => {
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] })
    const w = await setup()
    await w.get('[data-email-input]').setValue('wang@qq.com')
    await sendButton(w).trigger('click')
    await flushPromises()
    await w.get('[data-email-input]').setValue('wang@qq.co')
    expect(w.find('[data-code-row]').exists()).toBe(false)
    vi.setSystemTime(Date.now() + later)
    await w.get('[data-email-input]').setValue('wang@qq.com')
    expect(w.find('[data-code-row]').exists()).toBe(back)
  })

  it('an expired session offers "重新验证"; verifying the bound address says "已重新验证"', async () => {
    const w = await setup({ email: 'wang@qq.com' }, { ready: false })
    expect(w.get('[data-expired]').text()).toBe('登录已过期，重新验证后才能发反馈和发布模板')
    await w.get('[data-reverify]').trigger('click')
    const field = w.get('[data-email-input]')
    expect((field.element as HTMLInputElement).value).toBe('wang@qq.com')
    expect(field.attributes('disabled')).toBeDefined()
    await sendButton(w).trigger('click')
    await flushPromises()
    expect(bridge.callsOf('account_send_email_code')).toEqual([{ email: 'wang@qq.com' }])
    bridge.handle('feedback_ready', () => ({ ok: true }))
    await w.get('[data-code-input]').setValue('482913')
    await w.get('[data-verify]').trigger('click')
    await flushPromises()
    expect(banner.at(-1)).toEqual({ text: '已重新验证', kind: 'ok' })
    expect(w.find('[data-expired]').exists()).toBe(false)
    expect(w.find('[data-reverify]').exists()).toBe(false)
  })

  it('a session that runs out while the page is shown: 重新验证 at its stored end, asked of the core then and not before', async () => {
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] })
    const end = Date.now() + 90 * 60_000
    const w = await setup({ email: 'wang@qq.com', emailVerifiedAt: 1, sessionExpiresAt: end })
    expect(w.find('[data-reverify]').exists()).toBe(false)
    const asked = () => bridge.callsOf('feedback_ready').length
    const before = asked()
    // The core's clock, a few seconds behind the page's: still valid at the page's end.
    let valid = true
    bridge.handle('feedback_ready', () => ({ ok: valid }))
    await vi.advanceTimersByTimeAsync(end - Date.now() - 1)
    expect([asked(), w.find('[data-reverify]').exists()]).toEqual([before, false])
    await vi.advanceTimersByTimeAsync(1)
    await flushPromises()
    expect([asked(), w.find('[data-reverify]').exists()]).toEqual([before + 1, false])
    valid = false
    await vi.advanceTimersByTimeAsync(SESSION_END_RECHECK_MS + 1)
    await flushPromises()
    expect(asked()).toBe(before + 2)
    expect(w.get('[data-expired]').text()).toBe('登录已过期，重新验证后才能发反馈和发布模板')
    expect(w.find('[data-reverify]').exists()).toBe(true)
    // Ended: nothing more is asked.
    await vi.advanceTimersByTimeAsync(10 * SESSION_END_RECHECK_MS)
    expect(asked()).toBe(before + 2)
  })

  it.each([
    ['ends', true, false],
    ['comes back', false, true],
  ])('a session that %s while the page is shown: the page takes feedback\'s next check', async (_n, before, after) => {
    const w = await setup({ email: 'wang@qq.com' }, { ready: before })
    expect(w.find('[data-reverify]').exists()).toBe(!before)
    bridge.handle('catalog_has_remote', () => true)
    bridge.handle('feedback_ready', () => ({ ok: after }))
    // As the feedback sheet does when it opens.
    const { refreshFeedback } = await import('@/service/feedback')
    await refreshFeedback()
    await flushPromises()
    expect(w.find('[data-reverify]').exists()).toBe(!after)
    expect(w.find('[data-expired]').exists()).toBe(!after)
  })

  it.each([
    ['local mode', { mode: 'local' as const }, true],
    ['a valid session', {}, true],
  ])('%s offers no re-verification', async (_n, start, ready) => {
    const w = await setup({ email: 'wang@qq.com', ...start }, { ready })
    expect(w.find('[data-reverify]').exists()).toBe(false)
    expect(w.find('[data-expired]').exists()).toBe(false)
  })

  it('"解绑" unbinds at once, fires the event and shows the toast', async () => {
    const w = await setup({ email: 'wang@qq.com' })
    await w.get('[data-unbind]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('account_unbind_email')).toHaveLength(1)
    expect(events).toBe(1)
    expect(toasts.success.at(-1)).toBe('已解绑邮箱')
    expect(w.find('[data-email-bound]').exists()).toBe(false)
    expect(w.get('[data-profile-footer]').text()).toContain('验证邮箱后才能生成。')
  })
})

describe('the completion list', () => {
  it('opens with ten entries, wraps with the arrows, takes with Enter and closes 120 ms after blur', async () => {
    const w = await setup()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const input = w.get('[data-email-input]')
    await input.trigger('focus')
    await input.setValue('wang')
    expect(w.findAll('[data-email-suggestions] li')).toHaveLength(10)
    await input.trigger('keydown', { key: 'ArrowUp' })
    expect(w.get('[aria-selected="true"]').text()).toBe('wang@yeah.net')
    await input.trigger('keydown', { key: 'ArrowDown' })
    await input.trigger('keydown', { key: 'ArrowDown' })
    expect(w.get('[aria-selected="true"]').text()).toBe('wang@163.com')
    await input.trigger('keydown', { key: 'Enter' })
    expect((input.element as HTMLInputElement).value).toBe('wang@163.com')
    expect(w.find('[data-email-suggestions]').exists()).toBe(false)
    expect(bridge.callsOf('account_send_email_code')).toHaveLength(0)

    await input.setValue('wang@')
    expect(w.findAll('[data-email-suggestions] li')).toHaveLength(10)
    await input.trigger('keydown', { key: 'Escape' })
    expect(w.find('[data-email-suggestions]').exists()).toBe(false)
    await input.setValue('wang@g')
    expect(w.findAll('[data-email-suggestions] li').map((li) => li.text())).toEqual(['wang@gmail.com'])
    await input.trigger('blur')
    await vi.advanceTimersByTimeAsync(119)
    expect(w.find('[data-email-suggestions]').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(w.find('[data-email-suggestions]').exists()).toBe(false)
  })

  it('with the list closed, Enter sends the code', async () => {
    const w = await setup()
    const input = w.get('[data-email-input]')
    await input.setValue('wang@qq.com')
    await input.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(bridge.callsOf('account_send_email_code')).toEqual([{ email: 'wang@qq.com' }])
  })
})

describe('avatar and nickname', () => {
  function pick(w: VueWrapper, file: File) {
    const input = w.get('[data-avatar-picker]').element as HTMLInputElement
    Object.defineProperty(input, 'files', { value: [file], configurable: true })
    input.dispatchEvent(new Event('change'))
    return flushPromises()
  }

  it('a new avatar is stored, reloads by its counter and fires the event; "移除" takes it away', async () => {
    const w = await setup()
    expect(w.get('[data-avatar-letter]').text()).toBe('小')
    await pick(w, new File([new Uint8Array(10)], 'a.png', { type: 'image/png' }))
    expect(bridge.callsOf('account_set_avatar')).toEqual([{ contentsBase64: '/9j/AAAA' }])
    expect(w.get('[data-avatar-image]').attributes('src')).toMatch(/avatar\.jpg\?t=1$/)
    expect(toasts.success.at(-1)).toBe('已更新头像')
    expect(events).toBe(1)
    await w.get('[data-avatar-remove]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('account_clear_avatar')).toHaveLength(1)
    expect(toasts.success.at(-1)).toBe('已移除头像')
    expect(events).toBe(2)
    expect(w.find('[data-avatar-remove]').exists()).toBe(false)
  })

  it('a picture over 8 MB is refused before anything is made', async () => {
    const w = await setup()
    const big = new File([new Uint8Array(8 * 1024 * 1024 + 1)], 'big.png', { type: 'image/png' })
    await pick(w, big)
    expect(toasts.error.at(-1)).toBe('图片不要超过 8 MB')
    expect(bridge.callsOf('account_set_avatar')).toHaveLength(0)
  })

  it('the nickname saves its trimmed value on blur once, without an event', async () => {
    const w = await setup()
    const field = w.get('[data-nickname]')
    await field.setValue('  老王 ')
    await field.trigger('keydown', { key: 'Enter' })
    await field.trigger('blur')
    await flushPromises()
    expect(bridge.callsOf('account_save_nickname')).toEqual([{ nickname: '老王' }])
    expect((field.element as HTMLInputElement).value).toBe('老王')
    expect(toasts.success.at(-1)).toBe('已保存昵称')
    expect(events).toBe(0)
  })
})
