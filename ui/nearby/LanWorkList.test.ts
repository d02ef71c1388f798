import { describe, expect, it } from 'vitest'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import UiTooltip from '@/components/ui/UiTooltip.vue'
import LanWorkList from './LanWorkList.vue'
import type { LanWorkItem, WorkCard } from './types'

const EVIL = '<img src=x onerror="window.__pwned=1">'

function item(id: string, over: Partial<WorkCard> = {}, peer: Partial<LanWorkItem> = {}): LanWorkItem {
  return {
    peerId: 'p1',
    alias: '小王',
    online: true,
    card: { kind: 'canvas-graph', id, name: id, groupName: '海报组', updatedAt: 0, fileCount: 1, byteSize: 10, ...over },
    ...peer,
  }
}

function mountList(props: Record<string, unknown>) {
  const { frame, inner } = mountInFrame(LanWorkList, { items: [], ...props })
  return { frame, inner }
}

const texts = (frame: ReturnType<typeof mountList>['frame'], sel: string) => frame.findAll(sel).map((w) => w.text())

describe('LanWorkList', () => {
  it.each([
    ['grid', '刷新后，同事公开的任务会出现在这里'],
    ['canvas', '刷新后，同事公开的画布会出现在这里'],
    ['nearby', '刷新后，同事公开的任务会出现在这里'],
  ])('says what a refresh brings when empty: %s', async (variant, empty) => {
    const { frame } = mountList({ variant })
    // The grid's list starts folded.
    if (variant === 'grid') {
      expect(frame.find('[data-lan-works-empty]').exists()).toBe(false)
      expect(frame.find('[data-lan-works-fold]').attributes('title')).toBe('展开')
      await frame.find('[data-lan-works-fold]').trigger('click')
      expect(frame.find('[data-lan-works-fold]').attributes('title')).toBe('收起')
    }
    expect(frame.find('[data-lan-works-empty]').text()).toBe(empty)
    frame.unmount()
  })

  it('shows each card with its note, faded, marked and not addable while its peer is offline', async () => {
    const items = [
      item('a', { name: '', nodeCount: 3, updatedAt: Date.UTC(2026, 0, 2, 3, 4) }),
      item('b', { kind: 'grid-row', name: '', groupName: '' }, { alias: '小李', online: false, peerId: 'p2' }),
      item('c', { name: EVIL }, { alias: EVIL }),
    ]
    const { frame, inner } = mountList({ variant: 'canvas', items })
    expect(texts(frame, '[data-lan-work-name]')).toEqual(['未命名画布', '未命名', EVIL])
    const notes = texts(frame, '[data-lan-work-note]')
    expect(notes[0]).toBe(`\u2068小王\u2069 · \u2068海报组\u2069 · 3 节点 · ${new Date(Date.UTC(2026, 0, 2, 3, 4)).toLocaleString()}`)
    expect(notes[1]).toBe('\u2068小李\u2069 · 离线')
    expect(notes[2]).toBe(`\u2068${EVIL}\u2069 · \u2068海报组\u2069`)
    // Markup from a peer stays text.
    expect(frame.find('img').exists()).toBe(false)
    const rows = frame.findAll('[data-lan-work]')
    expect(rows.map((r) => r.attributes('data-offline') !== undefined)).toEqual([false, true, false])
    expect(rows.map((r) => r.classes('is-offline'))).toEqual([false, true, false])
    const adds = frame.findAll('[data-lan-work-add]')
    expect(adds.map((b) => b.attributes('disabled') !== undefined)).toEqual([false, true, false])
    await adds[2].trigger('click')
    await adds[1].trigger('click')
    expect(inner.emitted('add')).toEqual([[items[2]]])
    frame.unmount()
  })

  it('at 50 canvases disables every canvas card with the limit as tooltip; rows are not limited', () => {
    const items = [item('a'), item('b', { kind: 'grid-row' })]
    const { frame } = mountList({ variant: 'canvas', items, atLimit: true })
    const adds = frame.findAll('[data-lan-work-add]')
    expect(adds.map((b) => b.attributes('disabled') !== undefined)).toEqual([true, false])
    expect(frame.findAll('[data-lan-work-limit]')).toHaveLength(1)
    expect(frame.findAllComponents(UiTooltip).map((t) => t.props('text'))).toEqual(['最多 50 张画布'])
    frame.unmount()
  })

  it('refreshes from its button, which waits while a refresh runs', async () => {
    const { frame, inner } = mountList({ variant: 'grid', refreshing: true })
    const button = frame.find('[data-lan-works-refresh]')
    expect(button.text()).toBe('刷新')
    expect(button.attributes('disabled')).toBeDefined()
    frame.unmount()
    const idle = mountList({ variant: 'canvas' })
    await idle.frame.find('[data-lan-works-refresh]').trigger('click')
    expect(idle.inner.emitted('refresh')).toHaveLength(1)
    expect(inner.emitted('refresh')).toBeUndefined()
    idle.frame.unmount()
  })

  it('in the Nearby dock tags each card, has no add buttons, and links to the grid and the canvas', async () => {
    const { frame, inner } = mountList({ variant: 'nearby', items: [item('a'), item('b', { kind: 'grid-row' })] })
    expect(frame.find('.lan-works-title').text()).toBe('同事在分享')
    expect(texts(frame, '[data-lan-work-tag]')).toEqual(['画布', '任务'])
    expect(frame.find('[data-lan-work-add]').exists()).toBe(false)
    await frame.find('[data-lan-works-open-grid]').trigger('click')
    await frame.find('[data-lan-works-open-canvas]').trigger('click')
    expect(frame.find('[data-lan-works-open-grid]').text()).toBe('在多维表看')
    expect(frame.find('[data-lan-works-open-canvas]').text()).toBe('在画布看')
    expect(inner.emitted('openGrid')).toHaveLength(1)
    expect(inner.emitted('openCanvas')).toHaveLength(1)
    frame.unmount()
  })
})
