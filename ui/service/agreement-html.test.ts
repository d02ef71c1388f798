import { describe, expect, it } from 'vitest'
import { sanitizeAgreementHtml } from './agreement-html'
import { builtinAgreement } from './builtin-agreement'

describe('sanitizeAgreementHtml', () => {
  it.each([
    ['a javascript: link becomes its text', '<p><a href="javascript:alert(1)">点我</a>!</p>', '<p>点我!</p>'],
    ['a link without a web address is unwrapped', '<a href="mailto:x@y.cn"><b>写信</b></a>', '<b>写信</b>'],
    ['a web link keeps only its trimmed href', '<a href=" HTTPS://a.cn/x " title="t" target="_blank">条款</a>', '<a href="HTTPS://a.cn/x">条款</a>'],
    ['colour elements become classed spans', '<red>红</red><orange>橙</orange><green>绿</green><blue>蓝</blue><gray>灰</gray>',
      '<span class="agreement-c-red">红</span><span class="agreement-c-orange">橙</span><span class="agreement-c-green">绿</span>' +
      '<span class="agreement-c-blue">蓝</span><span class="agreement-c-gray">灰</span>'],
    ['<color value="red"> becomes a plain span', '<color value="red">字</color>', '<span>字</span>'],
    ['<color value="#F0a"> is styled', '<color value="#F0a">字</color>', '<span style="color: #F0a">字</span>'],
    ['<color value="#00ff00"> is styled', '<color value="#00ff00">字</color>', '<span style="color: #00ff00">字</span>'],
    ['<color value="#12345"> is not', '<color value="#12345">字</color>', '<span>字</span>'],
    ['scripts, handlers, styles and data attributes go',
      '<p onclick="x()" data-x="1" style="color:red" class="c">正文<script>alert(1)</script><img src=x onerror=y()></p>', '<p>正文</p>'],
    ['elements outside the list keep only their text', '<div><span>甲</span><table><tr><td>乙</td></tr></table></div>', '甲乙'],
    ['href and value leave other elements', '<p href="https://a.cn" value="1">段</p>', '<p>段</p>'],
    ['nesting: colours inside bold inside a link inside a list',
      '<ul><li><a href="https://a.cn"><b><red>甲<green>乙</green></red></b></a></li></ul>',
      '<ul><li><a href="https://a.cn"><b><span class="agreement-c-red">甲<span class="agreement-c-green">乙</span></span></b></a></li></ul>'],
    ['a customised built-in is refused whole', '<p is="x-evil">段</p>', ''],
  ])('%s', (_n, input, output) => {
    expect(sanitizeAgreementHtml(input)).toBe(output)
  })

  it('keeps the built-in text whole: the nine clauses in order, with their colours', () => {
    const el = document.createElement('div')
    el.innerHTML = sanitizeAgreementHtml(builtinAgreement.body)
    expect([...el.querySelectorAll('h3')].map((h) => h.textContent?.slice(0, 2))).toEqual(
      ['一、', '二、', '三、', '四、', '五、', '六、', '七、', '八、', '九、'],
    )
    expect([...el.querySelectorAll('span[class]')].map((s) => s.className).sort()).toEqual(
      ['agreement-c-green', 'agreement-c-orange', 'agreement-c-red', 'agreement-c-red', 'agreement-c-red'],
    )
    expect(el.textContent).toContain('「同意并继续」')
  })
})
