import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { resetToasts, toasts } from '@/components/ui/testing/toast-recorder'
import NoticeMarkdown from './NoticeMarkdown.vue'

vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

// Renders that finish when the test says, in any order.
const md = vi.hoisted(() => {
  const pending = new Map<string, (html: string) => void>()
  return {
    pending,
    bound: [] as { html: string; onCopy: (ok: boolean) => void }[],
  }
})

vi.mock('@/components/markdown/markdown', () => ({
  renderMarkdown: (body: string) => new Promise<string>((res) => md.pending.set(body, res)),
  bindMarkdownActions: (el: Element, onCopy: (ok: boolean) => void) => md.bound.push({ html: el.innerHTML, onCopy }),
}))

beforeEach(() => {
  md.pending.clear()
  md.bound.length = 0
  resetToasts()
})

describe('NoticeMarkdown', () => {
  it('drops a render that finishes after a newer one started', async () => {
    const w = mount(NoticeMarkdown, { props: { body: 'A' } })
    await w.setProps({ body: 'B' })
    md.pending.get('B')?.('<p>B</p>')
    await flushPromises()
    md.pending.get('A')?.('<p>A</p>')
    await flushPromises()
    expect(w.html()).toContain('<p>B</p>')
    expect(md.bound.map((b) => b.html)).toEqual(['<p>B</p>'])
    w.unmount()
  })

  it('drops a render that finishes after the component is gone', async () => {
    const w = mount(NoticeMarkdown, { props: { body: 'A' } })
    w.unmount()
    md.pending.get('A')?.('<p>A</p>')
    await flushPromises()
    expect(md.bound).toEqual([])
  })

  it('renders a missing body as empty text and reports a failed copy', async () => {
    const w = mount(NoticeMarkdown, { props: {} })
    expect([...md.pending.keys()]).toEqual([''])
    md.pending.get('')?.('')
    await flushPromises()
    md.bound[0].onCopy(true)
    md.bound[0].onCopy(false)
    expect(toasts.error).toEqual(['复制失败'])
    w.unmount()
  })
})
