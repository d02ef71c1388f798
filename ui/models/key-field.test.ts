import { describe, expect, it } from 'vitest'
import { applyKeyEdit, editOfInput, type KeyEdit } from './key-field'

describe('the hidden key field', () => {
  const ins = (text: string): KeyEdit => ({ kind: 'insert', text })
  const paste = (text: string): KeyEdit => ({ kind: 'paste', text })
  const del: KeyEdit = { kind: 'delete' }

  it.each([
    ['typing on nothing typed starts the key', '', false, ins('s'), 's'],
    ['typing appends', 'sk-a', false, ins('b'), 'sk-ab'],
    ['typing over the whole face replaces', 'sk-a', true, ins('x'), 'x'],
    ['a blank typed changes nothing', 'sk-a', false, ins(' '), 'sk-a'],
    ['a blank over the whole face keeps the key', 'sk-a', true, ins('\t'), 'sk-a'],
    ['deleting removes the last character', 'sk-ab', false, del, 'sk-a'],
    ['deleting a whole face erases', 'sk-ab', true, del, ''],
    ['deleting with nothing typed erases', '', false, del, ''],
    ['deleting a wide character removes it whole', 'k😀', false, del, 'k'],
    ['pasting replaces, white space removed', 'old', false, paste(' sk-1234\r\n5678 \n'), 'sk-12345678'],
    ['a blank paste changes nothing', 'old', true, paste(' \n '), 'old'],
    ['a paste over nothing typed', '', false, paste('sk-9'), 'sk-9'],
  ])('%s', (_n, key, whole, edit, want) => {
    expect(applyKeyEdit(key, whole, edit)).toBe(want)
  })

  it.each([
    ['insertText', 'a', { kind: 'insert', text: 'a' }],
    ['insertReplacementText', 'ab', { kind: 'insert', text: 'ab' }],
    ['insertFromPaste', 'sk', { kind: 'paste', text: 'sk' }],
    ['insertFromDrop', null, { kind: 'paste', text: '' }],
    ['deleteContentBackward', null, { kind: 'delete' }],
    ['deleteWordBackward', null, { kind: 'delete' }],
    ['deleteByCut', null, { kind: 'delete' }],
    ['insertLineBreak', null, undefined],
    ['historyUndo', null, undefined],
  ])('editOfInput(%s)', (type, text, want) => {
    expect(editOfInput(type, text)).toEqual(want)
  })
})
