import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, type Component } from 'vue'
import { TooltipProvider } from 'reka-ui'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import { freshBridge } from '@/platform/testing/fresh-bridge'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

let bridge: typeof FakeBridge
let mounted: VueWrapper[] = []

beforeEach(async () => {
  bridge = await freshBridge()
})
afterEach(() => {
  for (const w of mounted) w.unmount()
  mounted = []
  document.body.innerHTML = ''
  document.documentElement.className = ''
})

function inProvider(component: Component, props: Record<string, unknown> = {}): VueWrapper {
  const w = mount(defineComponent({ render: () => h(TooltipProvider, null, { default: () => h(component, props) }) }), {
    attachTo: document.body,
  })
  mounted.push(w)
  return w
}

async function page(): Promise<VueWrapper> {
  const w = inProvider((await import('./HistoryPage.vue')).default)
  await flushPromises()
  return w
}

const image = { id: 'h1', kind: 'image', title: '海边的猫', createdAt: Date.UTC(2024, 0, 2, 3, 4), resultText: null, resultPath: '/d/outputs/gen-1.png', source: 'studio' }
const text = { id: 'h1', kind: 'text', title: '文案', createdAt: Date.UTC(2024, 0, 3), resultText: '第一行\n第二行\n第三行\n第四行', resultPath: null }

describe('HistoryPage', () => {
  it.each([
    ['no history.json', () => [], 'empty', '还没有历史', '在生成页跑完一次后，结果会记在这里。'],
    [
      'a broken history.json',
      () => {
        throw '读取历史失败: expected value at line 1 column 1'
      },
      'error',
      '读取失败',
      '读取历史失败: expected value at line 1 column 1',
    ],
  ])('%s shows its state', async (_n, list, state, title, description) => {
    bridge.handle('list_history', list)
    const w = await page()
    expect(w.find('[data-history-page]').attributes('data-state')).toBe(state)
    expect(w.find('h1').text()).toBe('历史')
    expect(w.text()).toContain('本机最近 200 条生成记录。')
    expect(w.find('[data-empty-state] h2').text()).toBe(title)
    expect(w.find('[data-empty-state] p').text()).toBe(description)
  })

  it('lists entries in the order received, two with one id included, and opens their sheets', async () => {
    bridge.handle('list_history', () => [image, text])
    const w = await page()
    const rows = w.findAll('[data-history-row]')
    expect(rows.map((r) => r.find('.title').text())).toEqual(['海边的猫', '文案'])
    expect(rows[0].find('[data-history-meta]').text()).toMatch(/^常规 · 生图 · /)
    expect(rows[0].find('[data-history-thumb] img').attributes('src')).toBe('/__asset/%2Fd%2Foutputs%2Fgen-1.png')
    expect(rows[1].find('[data-history-thumb]').exists()).toBe(false)
    expect(rows[1].find('[data-history-text]').text()).toBe(text.resultText)

    await rows[0].trigger('click')
    const sheet = () => document.querySelector('[data-workflow-overlay]')
    expect(sheet()?.querySelector('h2')?.textContent).toBe('海边的猫')
    expect(sheet()?.querySelector('[data-pane-image="shown"] img')?.getAttribute('src')).toBe('/__asset/%2Fd%2Foutputs%2Fgen-1.png')
    expect([...(sheet()?.querySelectorAll('[data-detail-row]') ?? [])].map((r) => r.querySelector('dt')?.textContent)).toEqual([
      '来源',
      '类型',
      '时间',
    ])
    expect(sheet()?.querySelector('[data-detail-compare]')).toBeNull()
    expect([...(sheet()?.querySelectorAll('.actions button') ?? [])].map((b) => b.textContent?.trim())).toEqual(['编辑', '下载'])
    ;(sheet()?.querySelector('.lv-sheet-done') as HTMLElement).click()
    await flushPromises()
    expect(sheet()).toBeNull()

    await rows[1].trigger('click')
    expect(sheet()?.querySelector('[data-pane-image="shown"]')).toBeNull()
    expect(sheet()?.querySelector('[data-detail-caption]')?.textContent).toBe(text.resultText)
    expect(sheet()?.querySelector('.caption-title')?.textContent).toBe('说明')
    // A text entry has no picture to edit or download: neither is offered.
    expect(sheet()?.querySelector('.actions')).toBeNull()
  })
})

describe('ImageDetailOverlay comparison', () => {
  const out1 = { src: '/__asset/o1', path: '/d/outputs/o1.png', fileName: 'o1.png' }
  const out2 = { src: '/__asset/o2', path: '/d/outputs/o2.png', fileName: 'o2.png' }
  const in1 = { src: '/__asset/i1', path: '/d/refs/i1.png' }
  const in2 = { src: '/__asset/i2', path: '/d/refs/i2.png' }

  async function sheet(props: Record<string, unknown>) {
    bridge.memoryStore({ 'appearance.json': { gridImageCompare: true } })
    inProvider((await import('./ImageDetailOverlay.vue')).default, { open: true, ...props })
    await flushPromises()
    return document.querySelector('[data-workflow-overlay]') as HTMLElement
  }

  it('a produced image compares with its two inputs, with a thumbnail for each', async () => {
    const root = await sheet({ ...out1, compareImages: [out1, out2], inputImages: [in1, in2] })
    const button = root.querySelector('[data-detail-compare]') as HTMLButtonElement
    expect([button.disabled, button.title, button.getAttribute('aria-pressed')]).toEqual([false, '对照输入图', 'true'])
    expect(root.classList.contains('is-sheet-photo-compare')).toBe(true)
    expect(root.querySelector('[data-pane="compare"] .pane-label')?.textContent).toBe('输入')
    const thumbs = [...root.querySelectorAll('[data-compare-thumb]')]
    expect(thumbs.map((t) => t.getAttribute('aria-label'))).toEqual(['切换输入图 1', '切换输入图 2'])
    ;(thumbs[1] as HTMLElement).click()
    await flushPromises()
    expect(root.querySelector('[data-pane-image="compare"] img')?.getAttribute('src')).toBe('/__asset/i2')
    button.click()
    await flushPromises()
    expect(root.querySelector('[data-pane="compare"]')).toBeNull()
    await vi.waitFor(() => expect(bridge.callsOf('write_data_json')).toHaveLength(1))
  })

  it('another image compares with the produced ones; without any the button says why', async () => {
    const root = await sheet({ ...in1, compareImages: [out1], inputImages: [] })
    expect((root.querySelector('[data-detail-compare]') as HTMLButtonElement).title).toBe('和生成图并排看')
    expect(root.querySelector('[data-pane="compare"] .pane-label')?.textContent).toBe('生成')
    expect(root.querySelector('[data-compare-thumb]')).toBeNull()
    mounted.pop()?.unmount()
    const alone = await sheet({ ...out1, compareImages: [out1] })
    const button = alone.querySelector('[data-detail-compare]') as HTMLButtonElement
    expect([button.disabled, button.title]).toEqual([true, '还没有可比对的输入图'])
    expect(alone.classList.contains('is-sheet-photo-compare')).toBe(false)
  })
})
