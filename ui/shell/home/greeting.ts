// The typed greeting: after a pause one more character every tick, then the reveal.
import { onBeforeUnmount, onMounted, ref } from 'vue'

export const GREETING_START_MS = 280
export const GREETING_STEP_MS = 78
export const REVEAL_AFTER_MS = 120

export function useTypedGreeting(text: string) {
  const shown = ref(0)
  const revealed = ref(false)
  const timers = new Set<ReturnType<typeof setTimeout>>()
  const chars = Array.from(text)

  function later(ms: number, fn: () => void): void {
    const id = setTimeout(() => {
      timers.delete(id)
      fn()
    }, ms)
    timers.add(id)
  }

  function step(): void {
    shown.value++
    if (shown.value < chars.length) later(GREETING_STEP_MS, step)
    else later(REVEAL_AFTER_MS, () => (revealed.value = true))
  }

  onMounted(() => later(GREETING_START_MS, step))
  onBeforeUnmount(() => {
    for (const id of timers) clearTimeout(id)
    timers.clear()
  })

  return { shown, revealed, chars }
}
