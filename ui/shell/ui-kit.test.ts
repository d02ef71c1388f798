import { describe, expect, it } from 'vitest'
import { createApp, defineComponent, h } from 'vue'
import * as kit from '@/components/ui'
import { registerUiKit } from './ui-kit'

describe('registerUiKit', () => {
  it('registers capitalised components only', () => {
    const app = createApp({ render: () => null })
    function Widget() {
      return h('i')
    }
    function lowercase() {
      return h('i')
    }
    const names = registerUiKit(app, {
      Sfc: defineComponent({ setup: () => () => null }),
      Rendered: { render: () => null },
      Named: { name: 'Named' },
      Widget,
      helper: defineComponent({ setup: () => () => null }),
      Lower: lowercase,
      LIMIT: 3,
      Label: 'text',
      Empty: null,
    })
    expect(names).toEqual(['Sfc', 'Rendered', 'Named', 'Widget'])
    expect(app.component('Sfc')).toBeDefined()
    expect(app.component('helper')).toBeUndefined()
  })

  it('registers the shared components of the real kit', () => {
    const names = registerUiKit(createApp({ render: () => null }), kit)
    for (const n of ['Button', 'EmptyState', 'PageHeader', 'SettingsGroup', 'SettingsRow', 'WorkflowOverlay', 'TooltipProvider']) {
      expect(names).toContain(n)
    }
    expect(names).not.toContain('SUCCESS_MS')
  })
})
