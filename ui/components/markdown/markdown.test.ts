import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import * as bridge from '@/platform/testing/fake-bridge'
import type { RegexEngine } from 'shiki/core'
import { bindMarkdownActions, COPIED_MS, evenFences, handleMarkdownClick, MarkdownView, renderMarkdown } from './markdown'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

// Shiki's time limit per line reads Date.now(). While code is highlighted here the clock
// moves only as a test makes it: by `perRead` at each reading, by `perScanner` while the
// regex engine builds a scanner. Left at 0 it stands still, so a busy machine cannot cut
// a block's colours.
const clock = vi.hoisted(() => ({ now: 0, perRead: 0, perScanner: 0 }))
vi.mock('shiki/engine/javascript', async (importOriginal) => {
  const real = await importOriginal<typeof import('shiki/engine/javascript')>()
  return {
    ...real,
    createJavaScriptRegexEngine: (...args: Parameters<typeof real.createJavaScriptRegexEngine>): RegexEngine => {
      const engine = real.createJavaScriptRegexEngine(...args)
      return {
        ...engine,
        createScanner(patterns) {
          clock.now += clock.perScanner
          return engine.createScanner(patterns)
        },
      }
    },
  }
})

function clockedByTheTest() {
  beforeEach(() => {
    Object.assign(clock, { now: 0, perRead: 0, perScanner: 0 })
    vi.spyOn(Date, 'now').mockImplementation(() => (clock.now += clock.perRead))
  })
  afterEach(() => vi.restoreAllMocks())
}

function dom(html: string): HTMLElement {
  const el = document.createElement('div')
  el.innerHTML = html
  document.body.replaceChildren(el)
  return el
}


// Each pass of the sanitiser parses its input as a document of its own, once.
const sanitiserPasses = () => vi.spyOn(DOMParser.prototype, 'parseFromString')
describe('renderMarkdown', () => {
  clockedByTheTest()

  it.each([
    ['raw HTML is shown as text, never rendered', '<img src=x onerror=alert(1)><script>alert(2)</script>', (el: HTMLElement) => {
      expect(el.querySelector('img, script')).toBeNull()
      expect(el.textContent).toContain('<img src=x onerror=alert(1)>')
    }],
    ['javascript: links lose their link', '[点我](javascript:alert(1)) and [ok](https://example.com/a)', (el: HTMLElement) => {
      const hrefs = [...el.querySelectorAll('a')].map((a) => a.getAttribute('href'))
      expect(hrefs).toEqual(['https://example.com/a'])
    }],
    ['bare addresses become links', '看 https://example.com/x 这里', (el: HTMLElement) => {
      expect(el.querySelector('a')?.getAttribute('href')).toBe('https://example.com/x')
    }],
    ['single line breaks become breaks', '第一行\n第二行', (el: HTMLElement) => {
      expect(el.querySelectorAll('br')).toHaveLength(1)
    }],
  ])('%s', async (_n, text, check) => {
    check(dom(await renderMarkdown(text)))
  })

  it('wraps a fenced block with a copy button whose attributes survive the sanitiser', async () => {
    const code = '  const a = "<b>" && 1\nconsole.log(a)  '
    const el = dom(await renderMarkdown('```ts\n' + code + '\n```'))
    const button = el.querySelector('button.chat-code-copy') as HTMLButtonElement
    expect(button.getAttribute('type')).toBe('button')
    expect(button.getAttribute('data-code')).toBe(code)
    expect(button.textContent).toBe('复制')
    expect(el.querySelector('.chat-code-lang')?.textContent).toBe('ts')
    expect(el.querySelector('pre.shiki')?.textContent).toBe(code)
    // highlighted in both themes at once
    const spans = [...el.querySelectorAll('pre.shiki span[style]')].map((s) => s.getAttribute('style'))
    expect(spans.some((s) => s?.includes('--shiki-light') && s.includes('--shiki-dark'))).toBe(true)
  }, 20_000)

  // Values the sanitiser strips from attributes as markup break-outs: the copy button
  // must still carry them, since such code is exactly what users copy.
  it.each([
    ['an HTML comment', 'html', '<!-- note -->\n<div class="a"></div>'],
    ['a closing script tag', 'html', '<script>\n  run()\n</script>'],
    ['a closing style tag', 'html', '<style>a{}</style>'],
    ['a C "goes to" loop', 'c', 'while (x --> 0) {}'],
    ['an index compared', 'js', 'if (a[i]> 0) b()'],
    ['a self-closing JSX tag', 'tsx', 'return <Item key={k} />'],
  ])('the copy button keeps code with %s exactly', async (_n, lang, code) => {
    const html = await renderMarkdown('```' + lang + '\n' + code + '\n```\n\n```' + lang + '\nsecond\n```')
    expect(html).not.toContain('data-lv-')
    const el = dom(html)
    const codes = [...el.querySelectorAll('button.chat-code-copy')].map((b) => b.getAttribute('data-code'))
    expect(codes).toEqual([code, 'second'])
    expect(el.querySelector('pre.shiki')?.textContent).toBe(code)
    expect(el.querySelector('script, style, div.a')).toBeNull()
  }, 20_000)

  it.each([
    ['no language', '```\nplain <text>\n```', 'text'],
    ['an unknown language', '```klingon-99 extra\nplain <text>\n```', 'klingon-99'],
  ])('a block with %s stays plain text', async (_n, text, lang) => {
    const el = dom(await renderMarkdown(text))
    expect(el.querySelector('.chat-code-lang')?.textContent).toBe(lang)
    expect(el.querySelector('pre')?.textContent).toBe('plain <text>')
    expect(el.querySelector('pre b, pre text')).toBeNull()
  }, 20_000)

  // The languages people paste are highlighted, by their names and their usual short
  // names; a language the app does not carry shows as plain code.
  const colours = (el: HTMLElement) =>
    new Set([...el.querySelectorAll('pre.shiki span[style]')].map((s) => s.getAttribute('style'))).size
  it.each([
    ['bash', 'echo "hi" # note'],
    ['zsh', 'export A=1'],
    ['console', 'me@host:~$ echo "hi"'],
    ['cmd', 'echo off & rem note'],
    ['pwsh', '$a = Get-Item "x"'],
    ['c', 'int main(void) { return 0; }'],
    ['c++', '#include <vector>\nstd::vector<int> v{1, 2};'],
    ['c#', 'public class A { int b = 1; }'],
    ['go', 'func main() { fmt.Println("x") }'],
    ['rs', 'fn main() { let x = 1; }'],
    ['java', 'public static void main(String[] a) {}'],
    ['kt', 'fun main() { val x = "a" }'],
    ['swift', 'let x: Int = 1'],
    ['py', 'def f(): return "x"'],
    ['js', 'const a = "x" // note'],
    ['ts', 'let a: number = 1'],
    ['jsx', 'const a = <div id="x" />'],
    ['tsx', 'const a: JSX.Element = <b />'],
    ['php', '<?php\necho "x";\n?>'],
    ['rb', 'def f; puts "x"; end'],
    ['lua', 'local x = "a" -- note'],
    ['sql', 'SELECT a FROM t WHERE b = 1'],
    ['html', '<a href="x">y</a>'],
    ['css', 'a { color: red; }'],
    ['json', '{"a": 1}'],
    ['jsonc', '{"a": 1 // note\n}'],
    ['yml', 'a: "b" # note'],
    ['toml', '[a]\nb = "c"'],
    ['ini', '[a]\nb=c'],
    ['xml', '<a b="c"/>'],
    ['md', '# Title\n**bold**'],
    ['dockerfile', 'FROM debian:12\nRUN echo x'],
    ['makefile', 'all:\n\techo $(A)'],
    ['diff', '--- a\n+++ b\n-x\n+y'],
    ['gql', 'query { a(b: 1) { c } }'],
  ])('%s is highlighted', async (lang, code) => {
    const el = dom(await renderMarkdown('```' + lang + '\n' + code + '\n```'))
    expect(el.querySelector('pre.shiki')?.textContent).toBe(code)
    expect(colours(el)).toBeGreaterThan(1)
  }, 20_000)

  it.each([
    ['emacs-lisp', '(defun f () "x")'],
    ['haskell', 'main = putStrLn "x" -- note'],
  ])('%s is not carried and shows as plain code', async (lang, code) => {
    const el = dom(await renderMarkdown('```' + lang + '\n' + code + '\n```'))
    expect(el.querySelector('.chat-code-lang')?.textContent).toBe(lang)
    expect(el.querySelector('pre.shiki')?.textContent).toBe(code)
    expect(colours(el)).toBeLessThan(2)
  }, 20_000)

  // A fresh highlighter, so that the grammar's scanners are built in this test.
  it.each([
    ['building the scanners outlasts the limit: the block is coloured whole', { perScanner: 1000, perRead: 0 }, true],
    ['every step of a line outlasts it: the line is cut, the page not held', { perScanner: 0, perRead: 1000 }, false],
  ])('the time limit on a line counts tokenizing only: %s', async (_n, costs, whole) => {
    vi.resetModules()
    const fresh = await import('./markdown')
    const text = '```sql\nSELECT a, b FROM t WHERE b = 1 ORDER BY a\n```'
    Object.assign(clock, costs)
    const timed = dom(await fresh.renderMarkdown(text))
    Object.assign(clock, { perScanner: 0, perRead: 0 })
    const untimed = dom(await fresh.renderMarkdown(text))
    const spans = (el: HTMLElement) => el.querySelectorAll('pre.shiki span[style]').length
    expect(timed.querySelector('pre.shiki')?.textContent).toBe(untimed.querySelector('pre.shiki')?.textContent)
    expect(spans(untimed)).toBeGreaterThan(6)
    if (whole) expect(timed.innerHTML).toBe(untimed.innerHTML)
    else expect(spans(timed)).toBeLessThan(spans(untimed) / 2)
  }, 20_000)

  it('closes an odd fence at the end, so an unfinished answer still shows its code', async () => {
    const el = dom(await renderMarkdown('前文\n```py\nprint(1)'))
    expect(el.querySelectorAll('.chat-code-block')).toHaveLength(1)
    expect(el.querySelector('button.chat-code-copy')?.getAttribute('data-code')).toBe('print(1)')
    expect(el.querySelector('p')?.textContent).toBe('前文')
  }, 20_000)

  it.each([
    ['no fence', 'a', 'a'],
    ['one fence', '```\nx', '```\nx\n```'],
    ['two fences', '```\nx\n```', '```\nx\n```'],
    ['an indented fence counts', '   ```\nx', '   ```\nx\n```'],
    ['inline backticks do not count', 'a ```b``` c', 'a ```b``` c'],
  ])('evenFences: %s', (_n, text, expected) => {
    expect(evenFences(text)).toBe(expected)
  })
})

describe('MarkdownView, a text that grows', () => {
  clockedByTheTest()

  const ANSWERS = {
    'paragraphs and a heading': '# 标题\n\n第一段，有 **粗体** 和 `代码`。\n第二行\n\n第二段 https://example.com/a 完。',
    'a list that grows, loose and nested': '- 一\n- 二\n\n- 三\n  - 三点一\n\n1. 甲\n2. 乙\n\n末尾',
    'a code block arriving line by line': '看代码：\n\n```ts\nconst a = 1\n\nconsole.log(a < 2)\n```\n\n完。',
    'a paragraph that turns into a heading and a table': '标题行\n---\n\n| a | b |\n| - | - |\n| 1 | 2 |\n\n> 引用\n继续\n\n    缩进代码\n\n后文',
    'a link to a reference defined before it': '[参考]: https://example.com/ref\n\n见 [参考]。',
    'carriage returns': '第一段\r\n\r\n第二段\r\n第三行',
  }

  async function stream(text: string, pieces: number): Promise<{ el: HTMLElement; view: MarkdownView; firstBlock: Node | null }> {
    const el = document.createElement('div')
    document.body.replaceChildren(el)
    const view = new MarkdownView(el, () => {})
    const size = Math.ceil(text.length / pieces)
    let firstBlock: Node | null = null
    for (let at = size; at < text.length + size; at += size) {
      await view.show(text.slice(0, at), false)
      if (!firstBlock && el.childNodes.length > 2) firstBlock = el.firstChild
    }
    await view.show(text, true)
    return { el, view, firstBlock }
  }

  it.each(Object.entries(ANSWERS))('%s ends as the whole text renders, in any pieces', async (_n, text) => {
    const whole = await renderMarkdown(text)
    for (const pieces of [text.length, 7, 2]) {
      const { el } = await stream(text, pieces)
      expect(el.innerHTML).toBe(whole)
    }
  }, 20_000)

  it('keeps the blocks it has finished and renders only the last one anew: the work is linear in the answer', async () => {
    const spy = sanitiserPasses()
    const answer = (n: number) => Array.from({ length: n }, (_v, i) => `第 ${i} 段，说一点事情，带 **一点** 强调。`).join('\n\n')
    const sanitized = async (text: string, pieces: number) => {
      spy.mockClear()
      const { el, firstBlock } = await stream(text, pieces)
      // The first paragraph drawn is the one still shown.
      expect(firstBlock).not.toBeNull()
      expect(el.firstChild).toBe(firstBlock)
      return spy.mock.calls.reduce((sum, c) => sum + String(c[0]).length, 0)
    }
    const short = await sanitized(answer(8), 40)
    const long = await sanitized(answer(80), 400)
    // Ten times the text in ten times the pieces: about ten times the work (the whole
    // text drawn again at each piece would be a hundred).
    expect(long / short).toBeLessThan(15)
    spy.mockRestore()
  }, 20_000)

  it('an answer shown settled at once (a chat opened) is sanitised in one pass, as the whole text renders, its code plain and highlighted after the first frame', async () => {
    const text = ANSWERS['a code block arriving line by line'] + '\n\n' + ANSWERS['a paragraph that turns into a heading and a table']
    // The highlighter is loaded by now.
    const whole = await renderMarkdown(text)
    const el = document.createElement('div')
    document.body.replaceChildren(el)
    const spy = sanitiserPasses()
    const frames: FrameRequestCallback[] = []
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => frames.push(cb))
    const shown = new MarkdownView(el, () => {}).show(text, true)
    // Drawn at once, in one pass of the sanitiser over its eight blocks.
    expect(spy).toHaveBeenCalledTimes(1)
    expect(el.querySelector('.chat-code-block pre')?.textContent).toBe('const a = 1\n\nconsole.log(a < 2)')
    // Still plain until a frame has drawn it so, however long that takes.
    await new Promise((res) => setTimeout(res, 50))
    expect(el.querySelector('.chat-code-block pre span')).toBeNull()
    for (const cb of frames.splice(0)) cb(performance.now())
    await shown
    spy.mockRestore()
    expect(el.innerHTML).toBe(whole)
  })

  it('a text that is not the last one grown starts over', async () => {
    const el = document.createElement('div')
    const view = new MarkdownView(el, () => {})
    await view.show('一\n\n二\n\n三', false)
    await view.show('另一段', false)
    expect(el.innerHTML).toBe(await renderMarkdown('另一段'))
    await view.show('另一段', true)
    await view.show('另一段，长了', true)
    expect(el.innerHTML).toBe(await renderMarkdown('另一段，长了'))
  })
})

describe('clicks in rendered markdown', () => {
  beforeEach(() => {
    bridge.resetBridge()
    bridge.handle('open_external_url', () => null)
  })

  function click(el: Element): MouseEvent {
    const ev = new MouseEvent('click', { bubbles: true, cancelable: true })
    el.dispatchEvent(ev)
    return ev
  }

  it.each([
    ['an https link opens in the system browser', 'https://example.com/a?b=1', ['https://example.com/a?b=1']],
    ['an http link opens', 'http://example.com/', ['http://example.com/']],
    ['a mailto link does not', 'mailto:a@b.c', []],
    ['a relative link does not', 'docs/page', []],
    ['a fragment does not', '#top', []],
  ])('%s', (_n, href, opened) => {
    const root = dom(`<p><a href="${href}"><span>link</span></a></p>`)
    let ev: MouseEvent | undefined
    root.addEventListener('click', (e) => handleMarkdownClick(e, () => {}))
    ev = click(root.querySelector('span') as Element)
    expect(ev.defaultPrevented).toBe(true)
    expect(bridge.calls.map((c) => c.args.url)).toEqual(opened)

    bridge.calls.length = 0
    const bound = dom(`<p><a href="${href}">link</a></p>`)
    bindMarkdownActions(bound, () => {})
    ev = click(bound.querySelector('a') as Element)
    expect(ev.defaultPrevented).toBe(true)
    expect(bridge.calls.map((c) => c.args.url)).toEqual(opened)
  })

  it.each([
    ['a working clipboard reports true, and the button reads 已复制 for a while', true, '已复制'],
    ['a refusing clipboard reports false, and the button says nothing', false, '复制'],
  ])('%s', async (_n, works, shown) => {
    const writeText = vi.fn(async () => {
      if (!works) throw new Error('denied')
    })
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    document.execCommand = vi.fn(() => false)
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    try {
      for (const wire of ['delegated', 'bound'] as const) {
        const root = dom('<div class="chat-code-block"><button type="button" class="chat-code-copy" data-code="x = 1">复制</button></div>')
        const results: boolean[] = []
        if (wire === 'delegated') root.addEventListener('click', (e) => handleMarkdownClick(e, (ok) => results.push(ok)))
        else bindMarkdownActions(root, (ok) => results.push(ok))
        const button = root.querySelector('button') as Element
        click(button)
        await vi.waitFor(() => expect(results).toEqual([works]))
        expect(button.textContent).toBe(shown)
        vi.advanceTimersByTime(COPIED_MS)
        expect(button.textContent).toBe('复制')
      }
    } finally {
      vi.useRealTimers()
    }
    expect(writeText).toHaveBeenCalledWith('x = 1')
  })

  it('a click elsewhere does nothing', () => {
    const root = dom('<p>text</p>')
    const results: boolean[] = []
    root.addEventListener('click', (e) => handleMarkdownClick(e, (ok) => results.push(ok)))
    const ev = click(root.querySelector('p') as Element)
    expect(ev.defaultPrevented).toBe(false)
    expect(results).toEqual([])
    expect(bridge.calls).toEqual([])
  })
})
