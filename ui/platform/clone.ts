/** A plain copy of stored data; unlike structuredClone it takes the page's reactive proxies. */
export function cloneData<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}
