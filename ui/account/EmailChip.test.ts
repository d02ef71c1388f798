import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import type { AccountProfile } from '@/service/account'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

let wrapper: VueWrapper | undefined
afterEach(() => wrapper?.unmount())

/** Profile reads the test answers itself, in any order it likes. */
async function setup() {
  const bridge = await freshBridge()
  const reads: ((p: Partial<AccountProfile>) => void)[] = []
  bridge.handle('account_get', () => new Promise((resolve) => reads.push(resolve)))
  const { emitAccountChanged } = await import('@/service/account')
  const EmailChip = (await import('./EmailChip.vue')).default
  wrapper = mount(EmailChip)
  await flushPromises()
  const shown = () => wrapper!.find('[data-email-chip]').exists()
  return { reads, emitAccountChanged, shown }
}

describe('the e-mail chip', () => {
  it('shows while the profile has no address and goes once a read finds one', async () => {
    const { reads, emitAccountChanged, shown } = await setup()
    reads[0]({ email: '  ', mode: 'remote' })
    await flushPromises()
    expect(shown()).toBe(true)
    emitAccountChanged()
    reads[1]({ email: 'wang@qq.com', mode: 'remote' })
    await flushPromises()
    expect(shown()).toBe(false)
  })

  // Read 0 (at mount, no address yet) is still on its way when verification changes the
  // account and read 1 finds the address; they answer in the order given.
  it.each([
    ['the older read answers first', [0, 1]],
    ['the older read answers last', [1, 0]],
  ])('follows the latest read only: %s', async (_name, order) => {
    const { reads, emitAccountChanged, shown } = await setup()
    emitAccountChanged()
    expect(reads).toHaveLength(2)
    const answers: Partial<AccountProfile>[] = [{ email: '', mode: 'remote' }, { email: 'wang@qq.com', mode: 'remote' }]
    for (const n of order) {
      reads[n](answers[n])
      await flushPromises()
    }
    expect(shown()).toBe(false)
  })
})
