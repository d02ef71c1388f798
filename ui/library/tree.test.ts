import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import type { LibraryNode } from './types'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

let bridge: typeof FakeBridge
let tree: typeof import('./tree')

beforeEach(async () => {
  bridge = await freshBridge()
  tree = await import('./tree')
})

const folder = (relative: string): LibraryNode => ({
  name: relative.slice(relative.lastIndexOf('/') + 1),
  relative,
  path: `/lib/${relative}`,
  kind: 'folder',
  bytes: 0,
  modifiedAt: 0,
})

/** library_list answers only when the test lets it; every call waits in line. */
function heldListings(): { release: (folders: string[]) => void; pending: () => number } {
  const waiting: ((v: unknown) => void)[] = []
  bridge.handle('library_list', () => new Promise((resolve) => waiting.push(resolve)))
  return {
    release: (folders) => waiting.shift()?.({ folders: folders.map(folder), files: [] }),
    pending: () => waiting.length,
  }
}

const childNames = (n: { state: { children: LibraryNode[] | null } }) => n.state.children?.map((c) => c.relative) ?? null

describe('a tree node', () => {
  it('stays folded when collapsed while its first listing runs, and shows the children on the next expand', async () => {
    const list = heldListings()
    const n = tree.createTreeNode({ relative: 'a', depth: 1, current: '', favorites: () => [] })
    const opening = n.expand()
    expect(n.state.expanded).toBe(true)
    n.collapse()
    list.release(['a/x'])
    await opening
    expect(n.state).toMatchObject({ expanded: false, shown: false })
    expect(childNames(n)).toEqual(['a/x'])

    // Children known: they show at once while a fresh listing runs behind them.
    const again = n.expand()
    await flushPromises()
    expect(n.state.shown).toBe(true)
    expect(list.pending()).toBe(1)
    list.release(['a/x', 'a/y'])
    await again
    await flushPromises()
    expect(childNames(n)).toEqual(['a/x', 'a/y'])
  })

  it('keeps the answer of the latest listing when two overlap', async () => {
    const list = heldListings()
    const n = tree.createTreeNode({ relative: '', depth: 0, current: '', favorites: () => [] })
    void n.start()
    void n.changed()
    list.release(['old'])
    await flushPromises()
    expect(childNames(n)).toBeNull()
    list.release(['new'])
    await flushPromises()
    expect(childNames(n)).toEqual(['new'])
  })

  it('starts open at the top and towards the open folder, and unfolds when the open folder moves below it', async () => {
    bridge.handle('library_list', ({ relative }) => ({
      folders: ['z', 'b'].map((name) => folder(relative ? `${relative}/${name}` : name)),
      files: [],
    }))
    const top = tree.createTreeNode({ relative: '', depth: 0, current: 'a/b', favorites: () => ['b'] })
    const ancestor = tree.createTreeNode({ relative: 'a', depth: 1, current: 'a/b', favorites: () => [] })
    const self = tree.createTreeNode({ relative: 'a/b', depth: 2, current: 'a/b', favorites: () => [] })
    const side = tree.createTreeNode({ relative: 'ab', depth: 1, current: 'a/b', favorites: () => [] })
    expect([top.state.shown, ancestor.state.shown]).toEqual([true, false])
    expect([top.state.expanded, ancestor.state.expanded, self.state.expanded, side.state.expanded]).toEqual([true, true, false, false])
    await Promise.all([top.start(), ancestor.start(), self.start(), side.start()])
    // Favourites first: b before z.
    expect(childNames(top)).toEqual(['b', 'z'])
    expect(ancestor.state.shown).toBe(true)
    expect(childNames(self)).toBeNull()

    await side.currentChanged('ab/q')
    expect(side.state).toMatchObject({ expanded: true, shown: true })
    expect(childNames(side)).toEqual(['ab/b', 'ab/z'])
  })

  it('shows no children and no message when its folder fails to list', async () => {
    bridge.handle('library_list', () => {
      throw '文件夹不存在'
    })
    const n = tree.createTreeNode({ relative: 'gone', depth: 1, current: '', favorites: () => [] })
    await n.expand()
    expect(n.state).toMatchObject({ expanded: true, shown: true, children: [] })
  })

  it('lists again on a change only while expanded', async () => {
    bridge.handle('library_list', () => ({ folders: [], files: [] }))
    const n = tree.createTreeNode({ relative: 'a', depth: 1, current: '', favorites: () => [] })
    await n.changed()
    expect(bridge.callsOf('library_list')).toEqual([])
    await n.expand()
    await n.changed()
    expect(bridge.callsOf('library_list')).toEqual([
      { relative: 'a', foldersOnly: true },
      { relative: 'a', foldersOnly: true },
    ])
  })
})
