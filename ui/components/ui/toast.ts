// Short notices in a glass capsule, top right. Every feature reports success and
// failure through these two functions; a failed command's text goes to toastError as is.
import { markRaw } from 'vue'
import { toast } from 'vue-sonner'
import LiquidGlassNotice from './LiquidGlassNotice.vue'

export const SUCCESS_MS = 2400
export const ERROR_MS = 3200

const notice = markRaw(LiquidGlassNotice)

export function toastSuccess(message: string): string | number {
  return toast.custom(notice, { componentProps: { message, tone: 'success' }, duration: SUCCESS_MS, unstyled: true })
}

/** The id of an error notice with this text that is still on screen, if any. */
function errorOnScreen(message: string): string | number | undefined {
  for (const t of toast.getToasts()) {
    const props = (t as { componentProps?: { message?: unknown; tone?: unknown } }).componentProps
    if (props?.tone === 'error' && props.message === message) return t.id
  }
  return undefined
}

/** An error notice; one with the same text still on screen is not shown a second time. */
export function toastError(message: string): string | number {
  return errorOnScreen(message) ?? toast.custom(notice, { componentProps: { message, tone: 'error' }, duration: ERROR_MS, unstyled: true })
}
