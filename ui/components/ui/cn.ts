import { clsx, type ClassValue } from 'clsx'
import { twMerge } from 'tailwind-merge'

/** Joins class lists; a later Tailwind utility wins over an earlier one of its kind. */
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs))
}

/**
 * Builds the merger's tables, which it otherwise does at its first use (a few ms: the
 * first page opened with a button in it paid for them as it mounted).
 */
export function prepareClassMerge(): void {
  twMerge('')
}
