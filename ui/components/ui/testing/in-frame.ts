// Mounts a component the way the frame holds it: inside the tooltip provider. Its props
// live in a reactive object that the test may change; the component's emits reach it as
// on… handlers in the same object.
import { defineComponent, h, reactive, type Component } from 'vue'
import { mount, type VueWrapper } from '@vue/test-utils'
import { TooltipProvider } from 'reka-ui'

export function mountInFrame<P extends Record<string, unknown>>(
  component: Component,
  props: P,
  options: { attachTo?: Element | string } = {},
): { frame: VueWrapper; inner: VueWrapper; props: P } {
  const state = reactive(props) as P
  const frame = mount(
    defineComponent({ render: () => h(TooltipProvider, null, { default: () => h(component, state) }) }),
    { attachTo: document.body, ...options },
  )
  return { frame, inner: frame.findComponent(component) as VueWrapper, props: state }
}
