import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { BROKEN, callsOf, handle, memoryStore, resetBridge } from '@/platform/testing/fake-bridge'
import { resetToasts, toasts } from '@/components/ui/testing/toast-recorder'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import BrandKitPage from './BrandKitPage.vue'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

beforeEach(() => {
  resetBridge()
  resetToasts()
  document.body.innerHTML = ''
})

const kit = (id: string, name: string) => ({ id, slot: 1, name, colors: ['#112233'], logo: '', note: `${name} note` })

async function open(files: Record<string, unknown>) {
  const store = memoryStore(files)
  handle('backup_data_file', () => 'x.bak.json')
  const { frame } = mountInFrame(BrandKitPage, {})
  await flushPromises()
  return { frame, store }
}

const sheet = () => document.querySelector('[data-brand-editor]') as HTMLFormElement | null
async function type(field: string, value: string) {
  const el = sheet()!.querySelector(`[data-field="${field}"]`) as HTMLInputElement
  el.value = value
  el.dispatchEvent(new Event('input'))
  await flushPromises()
}
async function save() {
  sheet()!.dispatchEvent(new Event('submit'))
  await flushPromises()
}

describe('BrandKitPage', () => {
  it('shows what the three files hold; a damaged file shows as empty', async () => {
    const { frame } = await open({
      'brand-kits.json': { version: 1, items: [kit('kit-a', '晨光')], defaultId: 'kit-a' },
      'styles.json': BROKEN,
      'prompt-templates.json': { version: 1, items: [{ id: 'prompt-1', name: 'p', text: '一杯咖啡', createdAt: 1 }] },
    })
    expect(frame.findAll('[data-brand-kit]')).toHaveLength(1)
    expect(frame.find('[data-brand-kit]').attributes('data-default')).toBe('true')
    expect(frame.findAll('[data-brand-style]')).toHaveLength(0)
    expect(frame.findAll('[data-brand-prompt]')).toHaveLength(1)
    frame.unmount()
  })

  it('refuses a 31st style before the editor opens', async () => {
    const items = Array.from({ length: 30 }, (_, i) => ({ id: `s${i}`, name: `s${i}`, suffix: 'x' }))
    const { frame } = await open({ 'styles.json': { version: 1, items } })
    await frame.find('[data-brand-add-style]').trigger('click')
    await flushPromises()
    expect(toasts.error).toEqual(['最多 30 个风格'])
    expect(sheet()).toBeNull()
    frame.unmount()
  })

  it.each([
    ['a bad colour', 'kit', { name: 'A', colors: '#fff, teal' }, '颜色格式不对：teal'],
    ['a style without a suffix', 'style', { name: 'A', suffix: '  ' }, '请填写后缀'],
    ['a style without a name', 'style', { name: '', suffix: 's' }, '请填写名称'],
    ['a prompt without text', 'prompt', { name: 'A', text: ' ' }, '请填写提示词'],
  ])('keeps the editor open with the problem for %s and writes nothing', async (_n, kind, fields, problem) => {
    const { frame } = await open({})
    await frame.find(`[data-brand-add-${kind}]`).trigger('click')
    await flushPromises()
    for (const [k, v] of Object.entries(fields)) await type(k, v)
    await save()
    expect(sheet()?.querySelector('[role="alert"]')?.textContent).toBe(problem)
    expect(callsOf('write_data_json')).toEqual([])
    frame.unmount()
  })

  it('adds a kit, and deleting the default kit clears the default', async () => {
    const { frame, store } = await open({ 'brand-kits.json': { version: 1, items: [kit('kit-a', '晨光')], defaultId: 'kit-a' } })
    await frame.find('[data-brand-add-kit]').trigger('click')
    await flushPromises()
    await type('name', '夜色')
    await type('colors', '#000，#fff')
    await type('note', '深色背景')
    await save()
    expect(sheet()).toBeNull()
    const written = store.get('brand-kits.json') as { items: { name: string; slot: number; colors: string[] }[]; defaultId: string }
    expect(written.items.map((k) => [k.name, k.slot, k.colors])).toEqual([
      ['晨光', 1, ['#112233']],
      ['夜色', 2, ['#000', '#fff']],
    ])
    await frame.findAll('[data-brand-delete-kit]')[0].trigger('click')
    await flushPromises()
    expect(store.get('brand-kits.json')).toMatchObject({ defaultId: '', items: [{ name: '夜色' }] })
    frame.unmount()
  })

  it('puts the list back and shows the error when a write fails', async () => {
    const { frame } = await open({ 'brand-kits.json': { version: 1, items: [kit('kit-a', '晨光')], defaultId: '' } })
    handle('write_data_json', () => {
      throw '写入失败: 磁盘已满'
    })
    await frame.find('[data-brand-delete-kit]').trigger('click')
    await flushPromises()
    expect(toasts.error).toEqual(['写入失败: 磁盘已满'])
    expect(frame.findAll('[data-brand-kit]')).toHaveLength(1)
    frame.unmount()
  })
})
