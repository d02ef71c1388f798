// Registers the UI kit's components globally under their export names, so that pages
// written later may use <Button>, <WorkflowOverlay> … without importing them.
import type { App } from 'vue'

function isComponent(v: unknown): boolean {
  if (typeof v === 'function') return /^[A-Z]/.test(v.name)
  if (typeof v !== 'object' || v === null) return false
  const o = v as Record<string, unknown>
  return typeof o.setup === 'function' || typeof o.render === 'function' || typeof o.name === 'string' || typeof o.__name === 'string'
}

export function registerUiKit(app: App, kit: Record<string, unknown>): string[] {
  const names: string[] = []
  for (const [name, value] of Object.entries(kit)) {
    if (!/^[A-Z]/.test(name) || !isComponent(value)) continue
    app.component(name, value as never)
    names.push(name)
  }
  return names
}
