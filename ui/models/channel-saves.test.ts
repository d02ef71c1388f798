import { describe, expect, it } from 'vitest'
import { createSaveQueue, officialSaveDecision, relaySaveDecision } from './channel-saves'

describe('relaySaveDecision', () => {
  const saved = 'https://relay.test/v1'
  it.each([
    ['the same base URL and no key', saved, '', { kind: 'none' }],
    ['the same base URL with a trailing slash', `${saved}/ `, '  ', { kind: 'none' }],
    ['a new base URL', 'https://other.test/v1/', '', { kind: 'save', baseUrl: 'https://other.test/v1' }],
    ['a typed key', saved, ' sk-new ', { kind: 'save', baseUrl: saved, apiKey: 'sk-new' }],
    ['an emptied base URL', '  ', '', { kind: 'error', message: 'Base URL 不能为空' }],
    ['an emptied base URL with a key', '', 'sk-new', { kind: 'error', message: 'Base URL 不能为空' }],
  ])('%s', (_n, baseUrl, typedKey, want) => {
    expect(relaySaveDecision({ baseUrl, typedKey, savedBaseUrl: saved })).toEqual(want)
  })

  it('nothing typed on a fresh channel saves nothing', () => {
    expect(relaySaveDecision({ baseUrl: '', typedKey: '', savedBaseUrl: '' })).toEqual({ kind: 'none' })
  })
})

describe('officialSaveDecision', () => {
  it.each([
    ['', { kind: 'none' }],
    [' \n', { kind: 'none' }],
    [' sk-ds ', { kind: 'save', apiKey: 'sk-ds' }],
  ])('%j', (typedKey, want) => {
    expect(officialSaveDecision({ typedKey })).toEqual(want)
  })
})

describe('the save queue', () => {
  it('runs steps one after another in order, past failures', async () => {
    const q = createSaveQueue()
    const log: string[] = []
    const step = (name: string, fail = false) => async () => {
      log.push(`start ${name}`)
      await new Promise((r) => setTimeout(r, 0))
      log.push(`end ${name}`)
      if (fail) throw new Error(name)
      return name
    }
    const a = q.run(step('a'))
    const b = q.run(step('b', true))
    const c = q.run(step('c'))
    await expect(a).resolves.toBe('a')
    await expect(b).rejects.toThrow('b')
    await expect(c).resolves.toBe('c')
    await q.idle()
    expect(log).toEqual(['start a', 'end a', 'start b', 'end b', 'start c', 'end c'])
  })
})
