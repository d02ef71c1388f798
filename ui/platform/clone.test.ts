import { describe, expect, it } from 'vitest'
import { sameData } from './clone'

describe('sameData', () => {
  it.each([
    ['key order aside', { a: 1, b: { c: [1, { d: 'x' }] } }, { b: { c: [1, { d: 'x' }] }, a: 1 }, true],
    ['a changed leaf', { a: 1, b: { c: [1, { d: 'x' }] } }, { a: 1, b: { c: [1, { d: 'y' }] } }, false],
    ['a key more on either side', { a: 1 }, { a: 1, b: undefined }, false],
    ['array order counts', [1, 2], [2, 1], false],
    ['an array is no object', { 0: 1 }, [1], false],
    ['null is no object', { a: null }, { a: {} }, false],
  ])('%s', (_name, a, b, same) => {
    expect(sameData(a, b)).toBe(same)
    expect(sameData(b, a)).toBe(same)
  })
})
