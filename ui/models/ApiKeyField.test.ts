import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { resetToasts, toasts } from '@/components/ui/testing/toast-recorder'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import ApiKeyField from './ApiKeyField.vue'

vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))
const clipboard = vi.hoisted(() => ({ copied: [] as string[], works: true }))
vi.mock('@/components/ui/clipboard', () => ({
  copyText: async (t: string) => {
    clipboard.copied.push(t)
    return clipboard.works
  },
}))

const SAVED = 'sk••••••••abcd'
let mounted: ReturnType<typeof mountInFrame> | undefined

/** The field inside the frame; its typed key is held by the test like a v-model. */
function field(opts: { key?: string; savedMask?: string; loadSaved?: () => Promise<string> } = {}) {
  const m = mountInFrame(ApiKeyField, {
    modelValue: opts.key ?? '',
    savedMask: opts.savedMask ?? SAVED,
    loadSaved: opts.loadSaved ?? (async () => 'sk-saved-key-abcd'),
    'onUpdate:modelValue': (v: string) => (m.props.modelValue = v),
  })
  mounted = m
  return m.inner
}

async function setProps(p: Record<string, unknown>): Promise<void> {
  Object.assign(mounted!.props, p)
  await flushPromises()
}

const el = (x: VueWrapper) => x.get('[data-key-input]').element as HTMLInputElement
/** The typed key as the parent holds it. */
const key = () => mounted!.props.modelValue as string

async function fire(x: VueWrapper, event: Event): Promise<boolean> {
  el(x).dispatchEvent(event)
  await flushPromises()
  return event.defaultPrevented
}

const typed = (data: string) => new InputEvent('beforeinput', { inputType: 'insertText', data, cancelable: true, bubbles: true })
const backspace = () => new InputEvent('beforeinput', { inputType: 'deleteContentBackward', cancelable: true, bubbles: true })
function pasteEvent(text: string): Event {
  const e = new Event('paste', { cancelable: true, bubbles: true })
  Object.defineProperty(e, 'clipboardData', { value: { getData: () => text } })
  return e
}

function selectAll(x: VueWrapper): void {
  const input = el(x)
  input.focus()
  input.setSelectionRange(0, input.value.length)
}

let warn: MockInstance<typeof console.warn>

beforeEach(() => {
  resetToasts()
  clipboard.copied.length = 0
  clipboard.works = true
  warn = vi.spyOn(console, 'warn')
})
afterEach(() => {
  mounted?.frame.unmount()
  mounted = undefined
  vi.useRealTimers()
  // A Vue warning (a duplicate key, a wrong prop) is a fault of the field.
  const warned = warn.mock.calls.map((c) => String(c[0]))
  warn.mockRestore()
  expect(warned).toEqual([])
})

describe('the hidden field', () => {
  it.each([
    ['typing with nothing typed starts a new key', '', false, typed('s'), 's'],
    ['typing appends at the end', 'sk-ab', false, typed('c'), 'sk-abc'],
    ['typing over the selected face replaces it', 'sk-ab', true, typed('x'), 'x'],
    ['white space is never typed', 'sk-ab', false, typed(' '), 'sk-ab'],
    ['backspace removes the last character', 'sk-ab', false, backspace(), 'sk-a'],
    ['backspace on the selected face erases it', 'sk-ab', true, backspace(), ''],
    ['a paste replaces the key without its line breaks', 'sk-ab', false, pasteEvent('sk-1234\n5678\r\n'), 'sk-12345678'],
    ['a blank paste changes nothing', 'sk-ab', true, pasteEvent(' \n'), 'sk-ab'],
  ])('%s', async (_n, start, whole, event, want) => {
    const x = field({ key: start })
    if (whole) selectAll(x)
    expect(await fire(x, event)).toBe(true)
    expect(key()).toBe(want)
  })

  it('shows the typed key masked, the saved hint, or nothing right after an erase', async () => {
    const x = field()
    expect(el(x).value).toBe(SAVED)
    expect(el(x).placeholder).toBe('sk-...')
    await fire(x, typed('sk-1234567'))
    expect(el(x).value).toBe('sk••••4567')
    selectAll(x)
    await fire(x, backspace())
    expect(key()).toBe('')
    expect(el(x).value).toBe('')
    await x.get('[data-key-input]').trigger('blur')
    expect(el(x).value).toBe(SAVED)
  })

  it('refuses copy and cut while hidden', async () => {
    const x = field({ key: 'sk-secret' })
    expect(await fire(x, new Event('copy', { cancelable: true }))).toBe(true)
    expect(await fire(x, new Event('cut', { cancelable: true }))).toBe(true)
  })

  it('takes composed text as typed and puts the face back', async () => {
    const x = field({ key: 'sk-' })
    el(x).value = 'sk•abc'
    await fire(x, new CompositionEvent('compositionend', { data: 'abc' }))
    expect(key()).toBe('sk-abc')
    expect(el(x).value).toBe('••••••')
  })

  it('commits on Enter and blur, not on Enter while composing', async () => {
    const x = field()
    const input = x.get('[data-key-input]')
    await input.trigger('keydown', { key: 'Enter', isComposing: true })
    expect(x.emitted('commit')).toBeUndefined()
    await input.trigger('keydown', { key: 'Enter' })
    await input.trigger('blur')
    expect(x.emitted('commit')).toHaveLength(2)
  })
})

describe('revealing', () => {
  it('shows the typed key for 5 s, then hides and wipes it 280 ms later', async () => {
    vi.useFakeTimers()
    const load = vi.fn(async () => 'never')
    const x = field({ key: 'sk-typed-1234', loadSaved: load })
    await x.get('[data-key-eye]').trigger('click')
    expect(load).not.toHaveBeenCalled()
    expect(el(x).value).toBe('sk-typed-1234')
    expect(x.get('[data-key-eye]').attributes('aria-label')).toBe('隐藏')
    expect(x.find('.key-ring').exists()).toBe(true)
    // Revealed, the copy guard is off and the field is plain text.
    expect(await fire(x, new Event('copy', { cancelable: true }))).toBe(false)
    vi.advanceTimersByTime(4_999)
    await flushPromises()
    expect(x.attributes('data-revealed')).toBe('true')
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(x.attributes('data-revealed')).toBeUndefined()
    expect(el(x).value).toBe('sk•••••••1234')
    // The revealed text fades out over the mask and is gone 280 ms later.
    expect(x.get('.key-ghost').text()).toBe('sk-typed-1234')
    vi.advanceTimersByTime(280)
    await flushPromises()
    expect(x.find('.key-ghost').exists()).toBe(false)
    expect(x.text()).not.toContain('sk-typed-1234')
  })

  it('reveals the saved key through loadSaved, and an edit becomes the typed key', async () => {
    const x = field()
    await x.get('[data-key-eye]').trigger('click')
    await flushPromises()
    expect(el(x).value).toBe('sk-saved-key-abcd')
    el(x).value = 'sk-saved-key-abcdE F'
    await fire(x, new Event('input'))
    expect(key()).toBe('sk-saved-key-abcdEF')
  })

  it.each([
    ['an empty answer', async () => '  ', '尚未保存 API Key'],
    ['a failed read', async () => Promise.reject('无法打开系统凭据库: locked'), '无法打开系统凭据库: locked'],
  ])('%s shows a toast and stays hidden', async (_n, loadSaved, message) => {
    const x = field({ loadSaved })
    await x.get('[data-key-eye]').trigger('click')
    await flushPromises()
    expect(toasts.error).toEqual([message])
    expect(x.attributes('data-revealed')).toBeUndefined()
  })

  it('ignores the answer of an older reveal once a newer reveal or a hide came', async () => {
    const answers: ((k: string) => void)[] = []
    const loadSaved = () => new Promise<string>((r) => answers.push(r))
    const x = field({ loadSaved })
    await x.get('[data-key-eye]').trigger('click')
    await x.get('[data-key-eye]').trigger('click')
    answers[1]('sk-newer')
    await flushPromises()
    answers[0]('sk-older')
    await flushPromises()
    expect(el(x).value).toBe('sk-newer')

    // A changed hint hides the field; a reveal still pending then counts for nothing.
    await x.get('[data-key-eye]').trigger('click')
    await x.get('[data-key-eye]').trigger('click')
    await setProps({ savedMask: 'sk••••9999' })
    answers[2]('sk-stale')
    await flushPromises()
    expect(x.attributes('data-revealed')).toBeUndefined()
    expect(el(x).value).toBe('sk••••9999')
  })

  it('the eye needs a typed key or a saved hint', () => {
    expect(field({ savedMask: '' }).get('[data-key-eye]').attributes('disabled')).toBeDefined()
  })

  it('copies only while revealed', async () => {
    const x = field({ key: 'sk-copy-me' })
    expect(x.get('[data-key-copy]').attributes('disabled')).toBeDefined()
    await x.get('[data-key-eye]').trigger('click')
    await x.get('[data-key-copy]').trigger('click')
    await flushPromises()
    clipboard.works = false
    await x.get('[data-key-copy]').trigger('click')
    await flushPromises()
    expect(clipboard.copied).toEqual(['sk-copy-me', 'sk-copy-me'])
    expect(toasts.success).toEqual(['已复制'])
    expect(toasts.error).toEqual(['复制失败'])
  })

  it('hides when the typed key is emptied', async () => {
    const x = field({ key: 'sk-abc' })
    await x.get('[data-key-eye]').trigger('click')
    await setProps({ modelValue: '' })
    expect(x.attributes('data-revealed')).toBeUndefined()
  })
})
