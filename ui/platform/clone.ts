/** A plain copy of stored data; unlike structuredClone it takes the page's reactive proxies. */
export function cloneData<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

/** Whether two pieces of stored data are equal; key order aside, as the core stores keys sorted. */
export function sameData(a: unknown, b: unknown): boolean {
  if (a === b) return true
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false
  if (Array.isArray(a) !== Array.isArray(b)) return false
  const keys = Object.keys(a)
  if (keys.length !== Object.keys(b).length) return false
  const x = a as Record<string, unknown>
  const y = b as Record<string, unknown>
  return keys.every((k) => Object.hasOwn(y, k) && sameData(x[k], y[k]))
}
