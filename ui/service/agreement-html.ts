// The agreement's body is HTML from the service (or built in). Only this function's
// output may reach the page: the sanitiser keeps a short list of elements, then the
// colour elements become classed spans and links keep only web addresses.
import DOMPurify from 'dompurify'

const COLOURS = ['red', 'orange', 'green', 'blue', 'gray'] as const
const CUSTOM = [...COLOURS, 'color']

const ALLOWED_TAGS = [
  'h3', 'h4', 'p', 'br', 'hr', 'ul', 'ol', 'li', 'b', 'strong', 'i', 'em', 'u', 's', 'mark', 'small', 'a',
  ...CUSTOM,
]

const CUSTOM_TAG = new RegExp(`^(${CUSTOM.join('|')})$`)
const HEX_COLOUR = /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i
const WEB_ADDRESS = /^https?:\/\//i

function moveChildren(from: Element, to: Element): void {
  while (from.firstChild) to.appendChild(from.firstChild)
}

function unwrap(el: Element): void {
  el.replaceWith(...Array.from(el.childNodes))
}

function rewrite(el: Element): void {
  const tag = el.localName
  if ((COLOURS as readonly string[]).includes(tag)) {
    const span = el.ownerDocument.createElement('span')
    span.className = `agreement-c-${tag}`
    moveChildren(el, span)
    el.replaceWith(span)
  } else if (tag === 'color') {
    const span = el.ownerDocument.createElement('span')
    const value = el.getAttribute('value') ?? ''
    if (HEX_COLOUR.test(value)) span.setAttribute('style', `color: ${value}`)
    moveChildren(el, span)
    el.replaceWith(span)
  } else if (tag === 'a') {
    const href = (el.getAttribute('href') ?? '').trim()
    if (!WEB_ADDRESS.test(href)) {
      unwrap(el)
      return
    }
    for (const name of el.getAttributeNames()) el.removeAttribute(name)
    el.setAttribute('href', href)
  } else {
    el.removeAttribute('href')
    el.removeAttribute('value')
  }
}

/** The displayable form of an agreement body; "" where the page has no document. */
export function sanitizeAgreementHtml(html: string): string {
  if (typeof document === 'undefined') return ''
  const fragment = DOMPurify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR: ['href', 'value'],
    ALLOW_DATA_ATTR: false,
    CUSTOM_ELEMENT_HANDLING: {
      tagNameCheck: CUSTOM_TAG,
      attributeNameCheck: /^value$/,
      allowCustomizedBuiltInElements: false,
    },
    RETURN_DOM_FRAGMENT: true,
  })
  const container = document.createElement('div')
  if (fragment) container.appendChild(fragment)
  // Last first, so children are rewritten before their parents move them.
  for (const el of Array.from(container.querySelectorAll('*')).reverse()) rewrite(el)
  return container.innerHTML
}
