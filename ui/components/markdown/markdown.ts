// Markdown for chat answers, notices and the agreement: markdown-it without raw HTML,
// code blocks highlighted by Shiki (loaded on first use, light and dark colours at
// once) with a copy button, and DOMPurify as the very last step.
import MarkdownIt from 'markdown-it'
import DOMPurify from 'dompurify'
import type { HighlighterCore } from 'shiki/core'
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

function renderWithFences(text: string): { html: string; fences: Fence[] } {
  const fences: Fence[] = []
  const env = { fences }
  const html = md.render(evenFences(text), env)
  return { html, fences }
}

md.renderer.rules.fence = (tokens, idx, _options, env) => {
  const token = tokens[idx]
  const lang = token.info.trim().split(/\s+/)[0]?.toLowerCase() || 'text'
  const fences = (env as { fences: Fence[] }).fences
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
      engine: createJavaScriptRegexEngine({ forgiving: true }),
    })
  })()
  highlighter.catch(() => (highlighter = undefined))
  return highlighter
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
    return h.codeToHtml(fence.code, { lang, themes: THEMES, defaultColor: false })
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

const SANITIZE = {
  ADD_TAGS: ['button'],
  ADD_ATTR: ['class', 'data-code', 'type'],
}

/** Markdown text → sanitised HTML. */
export async function renderMarkdown(text: string): Promise<string> {
  const { html, fences } = renderWithFences(text)
  const blocks = await Promise.all(fences.map(async (f, i) => codeBlock(f, i, await highlight(f))))
  const joined = html.replace(/<pre data-lv-fence="(\d+)"><\/pre>/g, (_m, i: string) => blocks[Number(i)] ?? '')
  const body = DOMPurify.sanitize(joined, { ...SANITIZE, RETURN_DOM: true })
  if (!body) return ''
  for (const button of body.querySelectorAll('button.chat-code-copy')) {
    const fence = fences[Number(button.getAttribute(CODE_INDEX))]
    button.removeAttribute(CODE_INDEX)
    button.setAttribute('data-code', fence?.code ?? '')
  }
  return body.innerHTML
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
export function bindMarkdownActions(root: Element, onCopy: (ok: boolean) => void): void {
  for (const link of root.querySelectorAll<HTMLAnchorElement>('a[href]')) {
    link.addEventListener('click', (e) => {
      e.preventDefault()
      openLink(link)
    })
  }
  for (const button of root.querySelectorAll('.chat-code-copy')) {
    button.addEventListener('click', () => copyFrom(button, onCopy))
  }
}
