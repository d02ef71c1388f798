// One node of the folder tree: its children are listed when it first opens and again
// when the page says the tree changed. Every collapse and expand takes a new generation
// number, so an answer that arrives after the user folded the node again leaves it
// folded; of overlapping listings only the latest one is kept.
import { reactive } from 'vue'
import { libraryFolders } from './commands'
import { isProperAncestor, sortLibraryNodes } from './nodes'
import type { LibraryNode } from './types'

export function createTreeNode(opts: {
  relative: string
  depth: number
  current: string
  favorites: () => readonly string[]
}) {
  const { relative } = opts
  const state = reactive({
    expanded: opts.depth === 0 || isProperAncestor(relative, opts.current),
    /** The children are visible. */
    shown: opts.depth === 0,
    /** null until the first listing answered. */
    children: null as LibraryNode[] | null,
  })
  let generation = 0
  let listing = 0

  async function load(): Promise<void> {
    const mine = ++listing
    let children: LibraryNode[]
    try {
      children = sortLibraryNodes(await libraryFolders(relative), opts.favorites())
    } catch {
      children = []
    }
    if (mine === listing) state.children = children
  }

  function collapse(): void {
    generation += 1
    state.expanded = false
    state.shown = false
  }

  async function expand(): Promise<void> {
    state.expanded = true
    const mine = ++generation
    const had = state.children !== null
    if (!had) await load()
    if (!state.expanded || mine !== generation) return
    state.shown = true
    // The old children show while the new listing runs.
    if (had) void load()
  }

  return {
    state,
    collapse,
    expand,
    toggle(): Promise<void> {
      if (!state.expanded) return expand()
      collapse()
      return Promise.resolve()
    },
    /** At creation: a shown node lists its children, an expanded one opens. */
    start(): Promise<void> {
      if (!state.expanded) return Promise.resolve()
      return state.shown ? load() : expand()
    },
    /** The open folder changed: unfold when it lies below this node. */
    currentChanged(current: string): Promise<void> {
      return isProperAncestor(relative, current) && !state.expanded ? expand() : Promise.resolve()
    },
    /** The tree's revision or the favourites changed. */
    changed(): Promise<void> {
      return state.expanded ? load() : Promise.resolve()
    },
  }
}

export type TreeNode = ReturnType<typeof createTreeNode>
