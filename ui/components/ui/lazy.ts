// Parts of the frame that most sessions never open: their code loads the first time
// they are wanted, not with the frame.
import { defineAsyncComponent, readonly, ref, watch, type Component, type Ref } from 'vue'

/** A component whose code loads when it is first rendered; a failed load is tried once more. */
export function lazyComponent(loader: () => Promise<Component | { default: Component }>): Component {
  return defineAsyncComponent({
    loader,
    onError(_error, retry, fail, attempts) {
      if (attempts <= 1) retry()
      else fail()
    },
  })
}

/** False until `open` first turns true, then true for good: a component rendered under it stays mounted. */
export function openedOnce(open: () => boolean): Readonly<Ref<boolean>> {
  const wanted = ref(false)
  watch(
    open,
    (now) => {
      if (now) wanted.value = true
    },
    { immediate: true },
  )
  return readonly(wanted)
}
