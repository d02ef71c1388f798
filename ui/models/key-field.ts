// The hidden key field's editing rules: it never edits its face as text; every input
// becomes a change of the typed key, with white space removed.

export const REVEAL_MS = 5_000
export const WIPE_MS = 280

export type KeyEdit = { kind: 'insert'; text: string } | { kind: 'delete' } | { kind: 'paste'; text: string }

const noSpace = (t: string) => t.replace(/\s+/g, '')

/**
 * The typed key after one edit of the hidden field. Typing and deleting act on the whole
 * key when the whole face is selected or nothing has been typed yet, else at its end;
 * a paste that is not blank replaces the key.
 */
export function applyKeyEdit(key: string, wholeSelected: boolean, edit: KeyEdit): string {
  const whole = wholeSelected || key === ''
  switch (edit.kind) {
    case 'insert': {
      const t = noSpace(edit.text)
      if (!t) return key
      return (whole ? '' : key) + t
    }
    case 'delete':
      return whole ? '' : Array.from(key).slice(0, -1).join('')
    case 'paste':
      return edit.text.trim() === '' ? key : noSpace(edit.text)
  }
}

/** Maps a beforeinput type to an edit; composition and anything else is handled elsewhere. */
export function editOfInput(inputType: string, text: string | null): KeyEdit | undefined {
  if (inputType === 'insertText' || inputType === 'insertReplacementText') return { kind: 'insert', text: text ?? '' }
  if (inputType === 'insertFromPaste' || inputType === 'insertFromDrop' || inputType === 'insertFromPasteAsQuotation') {
    return { kind: 'paste', text: text ?? '' }
  }
  if (inputType.startsWith('delete')) return { kind: 'delete' }
  return undefined
}

export function stripKeySpace(text: string): string {
  return noSpace(text)
}
