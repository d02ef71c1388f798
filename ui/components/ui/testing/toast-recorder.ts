// Stands in for the toast module in unit tests: the messages are recorded, nothing shows. Use with
//   vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))
export const toasts = { success: [] as string[], error: [] as string[] }

export function resetToasts(): void {
  toasts.success.length = 0
  toasts.error.length = 0
}

export function toastSuccess(message: string): number {
  return toasts.success.push(message)
}

export function toastError(message: string): number {
  return toasts.error.push(message)
}
