// A tooltip costs a root, a trigger and a popper anchor. Where they repeat by the
// hundred (a grid row has several), a region mounts its tooltips only once a mouse comes
// over it or the keyboard brings the focus in, so that they are live before any of its
// buttons is reached: the region's first focus stop must come before its tooltips.
// Touch wakes none; it shows no tooltips anyway. Outside a region tooltips are live at once.
import { inject, provide, ref, type InjectionKey, type Ref } from 'vue'

const TIP_REGION: InjectionKey<Readonly<Ref<boolean>>> = Symbol('tipRegion')
const ALWAYS: Readonly<Ref<boolean>> = ref(true)

/** Makes the caller's subtree a region; bind the listeners it answers on the region's element (v-on). */
export function provideTipRegion(): { pointerover(e: PointerEvent): void; focusin(e: FocusEvent): void } {
  const awake = ref(false)
  provide(TIP_REGION, awake)
  return {
    pointerover(e) {
      if (!awake.value && e.pointerType !== 'touch') awake.value = true
    },
    focusin(e) {
      if (!awake.value && (e.target as Element).matches(':focus-visible')) awake.value = true
    },
  }
}

/** Whether a tooltip here is live: always outside a region, inside once the region woke. */
export function useTipLive(): Readonly<Ref<boolean>> {
  return inject(TIP_REGION, ALWAYS)
}
