import { beforeEach, describe, expect, it, vi } from 'vitest'
import { BROKEN, callsOf, handle, memoryStore, resetBridge } from '@/platform/testing/fake-bridge'
import { BUILTIN_CATALOG_SOURCE } from '@/models/builtin-catalog'
import type { StylePreset } from '@/models/types'
import {
  applyStyle,
  composePrompt,
  mergeStyles,
  normalizeBrandKits,
  parseKitColors,
  readBrandKits,
  readPromptTemplates,
  readUserStyles,
  writeBrandKits,
  writeUserStyles,
} from './store'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

beforeEach(() => resetBridge())

const style = (id: string, extra: Partial<StylePreset> = {}): StylePreset => ({ id, name: id, suffix: `${id} look`, ...extra })

describe('applyStyle', () => {
  it.each([
    ['no style', '  a cat  ', undefined, 'a cat'],
    ['suffix only', ' a cat ', { suffix: ' oil painting ' }, 'a cat, oil painting'],
    ['prefix and suffix', 'a cat', { prefix: ' masterpiece ', suffix: 'film grain' }, 'masterpiece, a cat, film grain'],
    ['blank prompt keeps the style parts', '   ', { prefix: 'p', suffix: 's' }, 'p, s'],
    ['blank prefix is left out', 'a cat', { prefix: '  ', suffix: 's' }, 'a cat, s'],
    ['a null style', 'x', null, 'x'],
  ])('%s', (_n, prompt, st, want) => {
    expect(applyStyle(prompt, st as StylePreset | undefined)).toBe(want)
  })

  it('composes the raw prompt, the kit note on its own line and the style', () => {
    expect(composePrompt(' a cup ', 'brand blue', { id: 's', name: 's', suffix: 'flat' })).toBe('a cup\nbrand blue, flat')
    expect(composePrompt('a cup', '', null)).toBe('a cup')
    expect(composePrompt('', 'only note', null)).toBe('only note')
  })

  it('joins a built-in style’s "，"-edged prefix and suffix with one separator each', () => {
    const watercolour = BUILTIN_CATALOG_SOURCE.styles.find((s) => s.id === 'watercolor')
    expect(composePrompt('一只橘猫坐在窗台上', '', watercolour)).toBe('水彩画, 一只橘猫坐在窗台上, 通透的水彩晕染，留白，纸张纹理，清新淡雅')
  })

  it.each([
    ['a closing 。', ' 一只橘猫坐在窗台上。 ', '水彩画, 一只橘猫坐在窗台上。, 通透的水彩晕染，留白，纸张纹理，清新淡雅'],
    ['a closing .', 'an orange cat.', '水彩画, an orange cat., 通透的水彩晕染，留白，纸张纹理，清新淡雅'],
    ['separators at both ends', '，猫，', '水彩画, ，猫，, 通透的水彩晕染，留白，纸张纹理，清新淡雅'],
  ])('the user’s prompt is trimmed only: %s stays', (_n, prompt, want) => {
    const watercolour = BUILTIN_CATALOG_SOURCE.styles.find((s) => s.id === 'watercolor')
    expect(applyStyle(prompt, watercolour)).toBe(want)
    expect(composePrompt(prompt, '', null)).toBe(prompt.trim())
  })

  // Every built-in style around prompts and a kit note that carry stray separators of
  // their own: the prompt reaches the model as the user wrote it (trimmed), and on the
  // style's and the kit's side no separator comes twice in a row nor at either end.
  const SEP = '[,，、;；。.]'
  it.each(BUILTIN_CATALOG_SOURCE.styles.map((s) => [s.name, s] as const))('%s', (_n, st) => {
    for (const [prompt, note] of [
      ['一只橘猫坐在窗台上', ''],
      ['一只橘猫坐在窗台上。', '品牌色：橙与白，'],
      ['，一只橘猫坐在窗台上，', ' ；logo 放在右下角。 '],
    ]) {
      const out = composePrompt(prompt, note, st)
      const sides = out.split(prompt.trim())
      expect(sides, out).toHaveLength(2)
      const [before, after] = sides
      const seam = note.trim() ? '\n' : ', '
      expect([before.endsWith(', '), after.startsWith(seam)], out).toEqual([true, true])
      for (const side of [before.slice(0, -2), after.slice(seam.length)]) {
        expect(side, out).not.toMatch(new RegExp(`${SEP}\\s*${SEP}|^\\s*${SEP}|${SEP}\\s*$`))
      }
      for (const part of [st.prefix ?? '', note, st.suffix]) {
        const core = part.replace(new RegExp(`^(\\s|${SEP})+|(\\s|${SEP})+$`, 'g'), '')
        if (core) expect(out.split(core)).toHaveLength(2)
      }
    }
  })
})

describe('mergeStyles', () => {
  it.each([
    ['no overrides', [style('a'), style('b')], [], ['a:a look', 'b:b look']],
    ['an override keeps its place', [style('a'), style('b')], [style('a', { suffix: 'mine' })], ['a:mine', 'b:b look']],
    ['new ones follow in their order', [style('a')], [style('z'), style('y')], ['a:a look', 'z:z look', 'y:y look']],
    ['both at once', [style('a'), style('b')], [style('c'), style('b', { suffix: 'B' })], ['a:a look', 'b:B', 'c:c look']],
    ['empty base', [], [style('x')], ['x:x look']],
  ])('%s', (_n, base, over, want) => {
    expect(mergeStyles(base, over).map((s) => `${s.id}:${s.suffix}`)).toEqual(want)
  })
})

describe('styles.json', () => {
  it.each([
    ['missing file', {}, []],
    ['broken file', { 'styles.json': BROKEN }, []],
    ['not a list', { 'styles.json': { version: 1, items: 'x' } }, []],
    ['invalid items dropped', { 'styles.json': { version: 1, items: [{ id: 'a', name: 'A' }, style('b'), 7] } }, ['b']],
  ])('reads %s', async (_n, files, ids) => {
    memoryStore(files)
    expect((await readUserStyles()).map((s) => s.id)).toEqual(ids)
  })

  it('reads at most 30 styles and drops non-https example images', async () => {
    const items = Array.from({ length: 33 }, (_, i) => style(`s${i}`, { exampleUrl: i === 0 ? 'http://x/a.png' : 'https://x/a.png' }))
    memoryStore({ 'styles.json': { version: 1, items } })
    const read = await readUserStyles()
    expect(read).toHaveLength(30)
    expect(read[0].exampleUrl).toBeUndefined()
    expect(read[1].exampleUrl).toBe('https://x/a.png')
  })

  it('refuses a 31st style and writes nothing', async () => {
    const files = memoryStore()
    const items = Array.from({ length: 31 }, (_, i) => style(`s${i}`))
    await expect(writeUserStyles(items)).rejects.toThrow('最多 30 个风格')
    expect(files.has('styles.json')).toBe(false)
    await writeUserStyles(items.slice(0, 30))
    expect((files.get('styles.json') as { version: number; items: unknown[] }).items).toHaveLength(30)
  })

  it('keeps a damaged file with backup_data_file before the first write replaces it', async () => {
    const files = memoryStore({ 'styles.json': BROKEN })
    handle('backup_data_file', () => 'styles.bak.json')
    await readUserStyles()
    await writeUserStyles([style('a')])
    await writeUserStyles([style('a'), style('b')])
    expect(callsOf('backup_data_file')).toEqual([{ fileName: 'styles.json' }])
    expect(files.get('styles.json')).toEqual({ version: 1, items: [style('a'), style('b')] })
  })
})

describe('brand-kits.json', () => {
  it('reads the empty file when it cannot be read', async () => {
    memoryStore({ 'brand-kits.json': BROKEN })
    expect(await readBrandKits()).toEqual({ version: 1, items: [], defaultId: '' })
    memoryStore({ 'brand-kits.json': [1, 2] })
    expect(await readBrandKits()).toEqual({ version: 1, items: [], defaultId: '' })
  })

  it('normalises kits: unique ids and slots, valid colours, a default that names a kit', () => {
    const file = normalizeBrandKits({
      version: 1,
      defaultId: 'kit-b',
      items: [
        { id: 'kit-a', slot: 2, name: ' A ', colors: ['#fff', 'red', '#12345G', '#112233'], logo: 7, note: 'n' },
        { id: 'kit-a', slot: 2, name: 'dup' },
        'junk',
      ],
    })
    expect(file.items.map((k) => k.slot)).toEqual([2, 1])
    expect(file.items[0]).toEqual({ id: 'kit-a', slot: 2, name: 'A', colors: ['#fff', '#112233'], logo: '', note: 'n' })
    expect(file.items[1].id).toMatch(/^kit-/)
    expect(file.items[1].id).not.toBe('kit-a')
    expect(file.defaultId).toBe('')
  })

  it('writes the normalised file', async () => {
    const files = memoryStore()
    await readBrandKits()
    await writeBrandKits({ version: 1, items: [{ id: 'kit-1', slot: 1, name: 'x', colors: ['#000'], logo: '', note: '' }], defaultId: 'kit-1' })
    expect(files.get('brand-kits.json')).toMatchObject({ version: 1, defaultId: 'kit-1', items: [{ id: 'kit-1' }] })
  })

  it.each([
    ['#fff, #112233', ['#fff', '#112233']],
    ['#fff，#000 #abc', ['#fff', '#000', '#abc']],
    ['  ', []],
  ])('parses colours %s', (text, want) => {
    expect(parseKitColors(text)).toEqual(want)
  })

  // Three or six hex digits after "#", nothing in between or beyond.
  it.each([
    ['#fff, blue', 'blue'],
    ['#ABCDEF #abcd', '#abcd'],
    ['#12345', '#12345'],
    ['#1234567', '#1234567'],
    ['#12345g', '#12345g'],
    ['112233', '112233'],
  ])('names the first bad colour in %s', (text, bad) => {
    expect(() => parseKitColors(text)).toThrow(`颜色格式不对：${bad}`)
  })
})

describe('prompt-templates.json', () => {
  it('drops blank texts and repeats of an id', async () => {
    memoryStore({
      'prompt-templates.json': {
        version: 1,
        items: [
          { id: 'prompt-1', name: 'a', text: 'one', createdAt: 5 },
          { id: 'prompt-1', name: 'b', text: 'two' },
          { id: 'prompt-3', name: 'c', text: '  ' },
        ],
      },
    })
    const list = await readPromptTemplates()
    expect(list.map((p) => p.text)).toEqual(['one', 'two'])
    expect(list[1].id).not.toBe('prompt-1')
    expect(list[1].createdAt).toBe(0)
  })
})
