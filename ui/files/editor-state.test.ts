import { afterEach, describe, expect, it } from 'vitest'
import { preloadModule } from './editor-state'

const links = () => [...document.head.querySelectorAll<HTMLLinkElement>('link[rel="modulepreload"]')]

describe('preloadModule', () => {
  afterEach(() => links().forEach((l) => l.remove()))

  it('asks for the module once while its preload stands', () => {
    preloadModule('http://app.test/assets/editor.js')
    preloadModule('http://app.test/assets/editor.js')
    expect(links().map((l) => l.href)).toEqual(['http://app.test/assets/editor.js'])
  })

  it('gives another module a preload of its own', () => {
    preloadModule('http://app.test/assets/editor.js')
    preloadModule('http://app.test/assets/other.js')
    expect(links().map((l) => l.href)).toEqual(['http://app.test/assets/editor.js', 'http://app.test/assets/other.js'])
  })

  it('forgets a failed fetch, so a later call asks again', () => {
    preloadModule('http://app.test/assets/editor.js')
    links()[0].dispatchEvent(new Event('error'))
    expect(links()).toEqual([])
    preloadModule('http://app.test/assets/editor.js')
    expect(links()).toHaveLength(1)
  })
})
