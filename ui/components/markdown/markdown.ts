// Markdown for chat answers, notices and the agreement: markdown-it without raw HTML,
// code blocks highlighted by Shiki (loaded on first use, light and dark colours at
// once) with a copy button, and DOMPurify as the very last step.
import MarkdownIt, { type Token } from 'markdown-it'
import DOMPurify from 'dompurify'
import type { HighlighterCore, RegexEngine } from 'shiki/core'
import { invoke } from '@/platform/bridge'
import { copyText } from '@/components/ui/clipboard'
import { grammarOf } from './languages'
import { markdownTexts } from './texts'
import './markdown.css'

const md = new MarkdownIt({ html: false, linkify: true, breaks: true })

interface Fence {
  lang: string
  code: string
}

const FENCE_LINE = /^ {0,3}```/

/** An odd number of ``` fences gets a closing one, so an unfinished answer still renders. */
export function evenFences(text: string): string {
  const count = text.split('\n').filter((l) => FENCE_LINE.test(l)).length
  return count % 2 === 1 ? `${text}\n\`\`\`` : text
}

/** What a render carries: the code blocks met, and the link references markdown-it collects. */
type Env = NonNullable<Parameters<typeof md.parse>[1]> & { fences?: Fence[] }

md.renderer.rules.fence = (tokens, idx, _options, env) => {
  const token = tokens[idx]
  const lang = token.info.trim().split(/\s+/)[0]?.toLowerCase() || 'text'
  const fences = ((env as Env).fences ??= [])
  fences.push({ lang, code: token.content.replace(/\n$/, '') })
  return `<pre data-lv-fence="${fences.length - 1}"></pre>\n`
}

// ---------- Shiki, on demand ----------

const THEMES = { light: 'github-light', dark: 'github-dark' } as const
const PLAIN = new Set(['text', 'txt', 'plain', 'plaintext'])
let highlighter: Promise<HighlighterCore> | undefined

function loadHighlighter(): Promise<HighlighterCore> {
  highlighter ??= (async () => {
    // The JavaScript regex engine needs no WebAssembly, which the web views of some
    // systems load poorly; grammars it cannot run fall back to plain text.
    const [{ createHighlighterCore }, { createJavaScriptRegexEngine }] = await Promise.all([
      import('shiki/core'),
      import('shiki/engine/javascript'),
    ])
    return createHighlighterCore({
      themes: [import('shiki/themes/github-light.mjs'), import('shiki/themes/github-dark.mjs')],
      langs: [],
      engine: countingScanners(createJavaScriptRegexEngine({ forgiving: true })),
    })
  })()
  highlighter.catch(() => (highlighter = undefined))
  return highlighter
}

// A grammar rule's scanner is built when a line first reaches the rule: its patterns are
// translated into JavaScript regexes then, a cost paid once. Shiki's time limit per line
// (which keeps a pathological line from holding the page) counts that cost too, so the
// first block of a language on a busy machine came out coloured only up to where the time
// ran out, and stayed so. A block whose highlighting built scanners is highlighted again,
// the limit then counting only tokenizing; a few rounds at most, for grammars that reach
// rule after rule.
let scannersBuilt = 0
const HIGHLIGHT_ROUNDS = 4

function countingScanners(engine: RegexEngine): RegexEngine {
  return {
    ...engine,
    createScanner(patterns) {
      scannersBuilt++
      return engine.createScanner(patterns)
    },
  }
}

function codeToHtml(h: HighlighterCore, code: string, lang: string): string {
  for (let round = 1; ; round++) {
    const before = scannersBuilt
    const html = h.codeToHtml(code, { lang, themes: THEMES, defaultColor: false })
    if (scannersBuilt === before || round === HIGHLIGHT_ROUNDS) return html
  }
}

async function resolveLang(h: HighlighterCore, lang: string): Promise<string> {
  if (PLAIN.has(lang)) return 'text'
  if (h.getLoadedLanguages().includes(lang)) return lang
  const grammar = grammarOf(lang)
  if (!grammar) return 'text'
  try {
    await h.loadLanguage(grammar)
    return h.getLoadedLanguages().includes(lang) ? lang : 'text'
  } catch {
    return 'text'
  }
}

function plainBlock(code: string): string {
  return `<pre class="shiki"><code>${md.utils.escapeHtml(code)}</code></pre>`
}

async function highlight(fence: Fence): Promise<string> {
  try {
    const h = await loadHighlighter()
    const lang = await resolveLang(h, fence.lang)
    return codeToHtml(h, fence.code, lang)
  } catch {
    return plainBlock(fence.code)
  }
}

// The sanitiser trims attribute values and drops those that look like a markup
// break-out ("-->", "]>", "</script" …), which is ordinary code. So the copy buttons
// get their code only after sanitising, set through the DOM, which escapes it.
const CODE_INDEX = 'data-lv-code-index'

function codeBlock(fence: Fence, index: number, body: string): string {
  const esc = md.utils.escapeHtml
  return (
    `<div class="chat-code-block"><div class="chat-code-head">` +
    `<span class="chat-code-lang">${esc(fence.lang)}</span>` +
    `<button type="button" class="chat-code-copy" ${CODE_INDEX}="${index}">${markdownTexts.copy}</button>` +
    `</div>${body}</div>`
  )
}

// A sanitiser of markdown's own, its settings read once: given them at each call, it
// copied its whole lists of allowed tags and attributes again, which was a fifth of what
// each drawing of a streaming answer cost.
const purifier = DOMPurify(window)
purifier.setConfig({ ADD_TAGS: ['button'], ADD_ATTR: ['class', 'data-code', 'type'], RETURN_DOM: true })

/**
 * Tokens of one text → sanitised nodes (in the body of the sanitiser's own document).
 * Code blocks are highlighted, or with `plain` shown as plain code: a block still
 * growing is not highlighted at every piece.
 */
async function renderTokens(tokens: Token[], env: Env, plain: boolean): Promise<Element | undefined> {
  const fences: Fence[] = []
  const html = md.renderer.render(tokens, md.options, { ...env, fences })
  const bodies = plain ? fences.map((f) => plainBlock(f.code)) : await Promise.all(fences.map(highlight))
  return sanitized(html, fences, bodies)
}

function renderTokensPlain(tokens: Token[], env: Env): Element | undefined {
  return renderBlocksPlain([tokens], env)[0]
}

// Marks each block's part of a render of several; markdown without raw HTML writes no such element.
const BLOCK = 'data-lv-block'

/**
 * Several blocks' tokens → one element per block holding its sanitised nodes, with one
 * pass of the sanitiser for all: each pass parses a document of its own, which was most
 * of what opening a chat cost its answers.
 */
function renderBlocksPlain(blocks: Token[][], env: Env): Element[] {
  const fences: Fence[] = []
  const html = blocks.map((tokens) => `<div ${BLOCK}>${md.renderer.render(tokens, md.options, { ...env, fences })}</div>`).join('')
  const body = sanitized(html, fences, fences.map((f) => plainBlock(f.code)))
  return body ? [...body.querySelectorAll(`:scope > [${BLOCK}]`)] : []
}

function sanitized(html: string, fences: Fence[], bodies: string[]): Element | undefined {
  const joined = html.replace(/<pre data-lv-fence="(\d+)"><\/pre>/g, (_m, i: string) => {
    const n = Number(i)
    return fences[n] ? codeBlock(fences[n], n, bodies[n] ?? '') : ''
  })
  // With RETURN_DOM set the sanitiser answers the body of its own document, not text.
  const body = purifier.sanitize(joined) as unknown as HTMLElement | null
  if (!body) return undefined
  for (const button of body.querySelectorAll('button.chat-code-copy')) {
    const fence = fences[Number(button.getAttribute(CODE_INDEX))]
    button.removeAttribute(CODE_INDEX)
    button.setAttribute('data-code', fence?.code ?? '')
  }
  return body
}

/** Markdown text → sanitised HTML. */
export async function renderMarkdown(text: string): Promise<string> {
  const env: Env = {}
  const body = await renderTokens(md.parse(evenFences(text), env), env, false)
  return body?.innerHTML ?? ''
}

// ---------- a text that grows ----------

/** The blocks at the top level of a token list: their token ranges and first lines. */
function topBlocks(tokens: Token[]): { from: number; to: number; line: number }[] {
  const out: { from: number; to: number; line: number }[] = []
  let depth = 0
  let from = 0
  for (let i = 0; i < tokens.length; i++) {
    if (depth === 0) from = i
    depth += tokens[i].nesting
    if (depth <= 0) {
      depth = 0
      out.push({ from, to: i + 1, line: tokens[from].map?.[0] ?? 0 })
    }
  }
  return out
}

function offsetOfLine(text: string, line: number): number {
  let at = 0
  for (let n = 0; n < line; n++) {
    const next = text.indexOf('\n', at)
    if (next < 0) return text.length
    at = next + 1
  }
  return at
}

// As markdown-it reads a text, so that line numbers and offsets agree.
const normalize = (text: string) => text.replace(/\r\n?/g, '\n').replace(/\0/g, '\uFFFD')

/**
 * Once the next frame is drawn: code is highlighted after the text it is in shows (a
 * chat opened highlights its code in tens of ms, after the highlighter has loaded too).
 */
const afterFrame = () => new Promise<void>((res) => requestAnimationFrame(() => setTimeout(res, 0)))

/**
 * Markdown shown in an element as its text grows (an answer streaming in). A block
 * that another block follows is finished: it is rendered once (its code highlighted)
 * and stays; only the last block is rendered anew, with its code plain until the text
 * is settled. So a long answer costs each piece what its last block costs, not the
 * whole text again. A text that is not the last one grown starts over.
 */
export class MarkdownView {
  private shown = ''
  /** Where the part rendered anew begins in `shown`. */
  private tailAt = 0
  private settled = false
  private references: NonNullable<Env['references']> = {}
  private live: Node[] = []
  private pending: Promise<unknown>[] = []

  constructor(
    private readonly root: HTMLElement,
    private readonly onCopy: (ok: boolean) => void,
  ) {}

  /** Shows `text`; `settled` once it will not grow any more. Resolves when its code is highlighted. */
  show(text: string, settled: boolean): Promise<void> {
    const src = normalize(text)
    if (src === this.shown && settled === this.settled) return this.done()
    if (this.settled || src.slice(0, this.tailAt) !== this.shown.slice(0, this.tailAt)) this.reset()
    const tail = src.slice(this.tailAt)
    // Link references of the finished part, and (for this render) those of the rest.
    const env: Env = { references: { ...this.references } }
    const tokens = md.parse(evenFences(tail), env)
    const blocks = topBlocks(tokens)
    const last = settled ? undefined : blocks[blocks.length - 1]
    const finished = last ? blocks.slice(0, -1) : blocks
    this.finish(finished.map((b) => tokens.slice(b.from, b.to)), env)
    this.setLive(last ? renderTokensPlain(tokens.slice(last.from, last.to), env) : undefined)
    if (!last) {
      // Nothing drawn yet (blank lines, a link reference still being written) stays in the part read anew.
      if (settled || blocks.length > 0) {
        this.tailAt += tail.length
        this.references = env.references ?? {}
      }
    } else {
      const at = offsetOfLine(tail, last.line)
      if (at > 0) {
        const done: Env = { references: { ...this.references } }
        md.parse(tail.slice(0, at), done)
        this.references = done.references ?? {}
        this.tailAt += at
      }
    }
    this.shown = src
    this.settled = settled
    return this.done()
  }

  /** Takes over an element that already shows `text` settled (from a cache). */
  adopt(text: string): void {
    this.shown = normalize(text)
    this.tailAt = this.shown.length
    this.settled = true
    this.live = []
    bindMarkdownActions(this.root, this.onCopy)
  }

  private done(): Promise<void> {
    const all = Promise.all(this.pending).then(() => {})
    return all
  }

  private reset(): void {
    this.root.replaceChildren()
    this.shown = ''
    this.tailAt = 0
    this.settled = false
    this.references = {}
    this.live = []
    this.pending = []
  }

  /** Puts finished blocks before the live one: plain at once, each with code highlighted when that is ready. */
  private finish(blocks: Token[][], env: Env): void {
    if (blocks.length === 0) return
    const bodies = renderBlocksPlain(blocks, env)
    blocks.forEach((tokens, i) => {
      const body = bodies[i]
      if (!body) return
      const hasCode = body.querySelector('.chat-code-block') !== null
      const nodes = this.insert(body, this.live[0] ?? null)
      if (!hasCode) return
      this.pending.push(
        afterFrame().then(() => renderTokens(tokens, env, false)).then((lit) => {
          if (!lit || !nodes[0]?.isConnected) return
          this.insert(lit, nodes[0])
          for (const n of nodes) n.parentNode?.removeChild(n)
        }, () => {}),
      )
    })
  }

  /** The last block drawn anew, over what it was: the nodes that stay are kept. */
  private setLive(body: Element | undefined): void {
    this.live = morph(this.root, this.live, body ? [...body.childNodes] : [], null, this.onCopy)
  }

  /** Moves a rendered body's nodes before `before` (or to the end), its links and buttons bound. */
  private insert(body: Element, before: Node | null): Node[] {
    const frag = document.createDocumentFragment()
    frag.append(...body.childNodes)
    bindMarkdownActions(frag, this.onCopy)
    const nodes = [...frag.childNodes]
    this.root.insertBefore(frag, before)
    return nodes
  }
}

// ---------- clicks ----------

function isWebAddress(href: string | null): boolean {
  return href !== null && /^https?:\/\//i.test(href.trim())
}

function openLink(link: HTMLAnchorElement): void {
  if (!isWebAddress(link.getAttribute('href'))) return
  invoke('open_external_url', { url: link.href }).catch(() => {})
}

/** How long a copy button reads "已复制" after it copied. */
export const COPIED_MS = 1500
const copiedTimers = new WeakMap<Element, ReturnType<typeof setTimeout>>()

function copyFrom(button: Element, onCopy: (ok: boolean) => void): void {
  void copyText(button.getAttribute('data-code') ?? '').then((ok) => {
    if (ok) {
      // The sign that it worked, on the button itself; a refusal is the caller's to say.
      clearTimeout(copiedTimers.get(button))
      button.textContent = markdownTexts.copied
      copiedTimers.set(
        button,
        setTimeout(() => (button.textContent = markdownTexts.copy), COPIED_MS),
      )
    }
    onCopy(ok)
  })
}

/** One click handler for a rendered block: links open in the system browser, copy buttons copy. */
export function handleMarkdownClick(event: MouseEvent, onCopy: (ok: boolean) => void): void {
  const target = event.target instanceof Element ? event.target : null
  const link = target?.closest('a[href]')
  if (link instanceof HTMLAnchorElement) {
    event.preventDefault()
    openLink(link)
    return
  }
  const button = target?.closest('.chat-code-copy')
  if (button) copyFrom(button, onCopy)
}

/** The same behaviour bound to each link and copy button of an element. */
export function bindMarkdownActions(root: ParentNode, onCopy: (ok: boolean) => void): void {
  for (const el of root.querySelectorAll('a[href], .chat-code-copy')) bindAction(el, onCopy)
}

function bindAction(el: Element, onCopy: (ok: boolean) => void): void {
  if (el instanceof HTMLAnchorElement && el.hasAttribute('href')) {
    el.addEventListener('click', (e) => {
      e.preventDefault()
      openLink(el)
    })
  } else if (el.classList.contains('chat-code-copy')) {
    el.addEventListener('click', () => copyFrom(el, onCopy))
  }
}

/** An element and what it holds bound, itself included. */
function bindTree(node: Node, onCopy: (ok: boolean) => void): void {
  if (!(node instanceof Element)) return
  if (node.matches('a[href], .chat-code-copy')) bindAction(node, onCopy)
  bindMarkdownActions(node, onCopy)
}

function sameElement(a: Element, b: Element): boolean {
  if (a.tagName !== b.tagName || a.attributes.length !== b.attributes.length) return false
  for (const attr of a.attributes) if (b.getAttribute(attr.name) !== attr.value) return false
  return true
}

/**
 * Makes the nodes `old` (children of `parent`, in order, before `before`) look like
 * `next`, keeping every node whose kind and attributes stay: a paragraph that grew keeps
 * its elements and only its text changes. Answers the nodes now there; new ones are bound.
 */
function morph(parent: Node, old: Node[], next: Node[], before: Node | null, onCopy: (ok: boolean) => void): Node[] {
  const out: Node[] = []
  let i = 0
  for (; i < next.length; i++) {
    const a = old[i]
    const b = next[i]
    if (a && a.nodeType === Node.TEXT_NODE && b.nodeType === Node.TEXT_NODE) {
      if ((a as Text).data !== (b as Text).data) (a as Text).data = (b as Text).data
      out.push(a)
    } else if (a instanceof Element && b instanceof Element && sameElement(a, b)) {
      morph(a, [...a.childNodes], [...b.childNodes], null, onCopy)
      out.push(a)
    } else {
      const at = a ?? before
      parent.insertBefore(b, at)
      bindTree(b, onCopy)
      if (a) parent.removeChild(a)
      out.push(b)
    }
  }
  for (; i < old.length; i++) old[i].parentNode?.removeChild(old[i])
  return out
}
