// Turning a peer's cloned work into a local one: its name and its group "来自…". The grid
// and the canvas editor build the work itself (workbench/lan-import, canvas/editor/lan-import).
import { cutUnits } from './format'
import { workTexts } from './texts'

const GROUP_NAME_UNITS = 24

/** "名 副本", else "名 副本 k" for the smallest free k ≥ 2. */
export function lanCopyName(name: string, existing: readonly string[]): string {
  const base = name.trim() || workTexts.untitled
  const names = new Set(existing)
  const first = base + workTexts.copySuffix
  if (!names.has(first)) return first
  let k = 2
  while (names.has(`${first} ${k}`)) k++
  return `${first} ${k}`
}

/** "来自" and the alias, at most 24 UTF-16 units; a surrogate pair is never split (the store could not write half of one). */
export function lanImportGroupName(alias: string): string {
  return cutUnits(workTexts.groupPrefix + (alias.trim() || workTexts.untitled), GROUP_NAME_UNITS)
}

interface NamedGroup {
  name: string
  shared: boolean
}

/** The group of the peer's imports: found by its exact name, else made and appended. */
export function ensureLanImportGroup<G extends NamedGroup>(groups: G[], alias: string, make: (name: string) => G): G {
  const name = lanImportGroupName(alias)
  const found = groups.find((g) => g.name === name)
  if (found) return found
  const group = make(name)
  group.shared = false
  groups.push(group)
  return group
}
