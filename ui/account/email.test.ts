import { describe, expect, it } from 'vitest'
import { emailDomains, emailHint, emailSuggestions, isValidEmail, isValidEmailLocalPart, moveHighlight, profileFooter } from './email'

describe('e-mail checks', () => {
  it.each([
    ['abc', true],
    ['a.b_c+d-e', true],
    ['A9', true],
    ['x', true],
    ['.abc', false],
    ['abc-', false],
    ['a b', false],
    ['张三', false],
    ['', false],
  ])('local part %j is %s', (text, ok) => {
    expect(isValidEmailLocalPart(text)).toBe(ok)
  })

  it.each([
    ['name@qq.com', true],
    ['  Name@QQ.com ', true],
    ['a@b.c', true],
    ['@qq.com', false],
    ['name@', false],
    ['name@qq', false],
    ['na me@qq.com', false],
    ['name@@qq.com', false],
    ['a@b@qq.com', false],
    ['name@qq..com', false],
    ['name@.com', false],
    ['', false],
  ])('address %j is %s', (text, ok) => {
    expect(isValidEmail(text)).toBe(ok)
  })

  it.each([
    ['', ''],
    ['name', ''],
    ['name@', '邮箱格式不对'],
    ['name@qq', '邮箱格式不对'],
    ['na me', '邮箱格式不对'],
    ['name@qq.com', ''],
  ])('hint for %j is %j', (text, hint) => {
    expect(emailHint(text)).toBe(hint)
  })
})

describe('completion', () => {
  it.each([
    ['a valid local part alone: all ten', 'Wang', emailDomains.map((d) => `wang@${d}`)],
    ['the at sign and "g": the domains with g', 'wang@g', ['wang@gmail.com']],
    ['the at sign alone: all ten', 'wang@', emailDomains.map((d) => `wang@${d}`)],
    ['a domain typed in full has no entry for itself', 'wang@163.com', []],
    ['a domain prefix of two entries', 'wang@1', ['wang@163.com', 'wang@126.com']],
    ['empty', '  ', []],
    ['white space inside', 'wa ng', []],
    ['a second at sign', 'a@b@', []],
    ['an invalid local part', 'wang.', []],
  ])('%s', (_n, text, list) => {
    expect(emailSuggestions(text)).toEqual(list)
  })

  it('the domains and the arrow keys, wrapping around', () => {
    expect(emailDomains).toHaveLength(10)
    expect([moveHighlight(9, 10, 'ArrowDown'), moveHighlight(0, 10, 'ArrowUp'), moveHighlight(3, 10, 'ArrowDown'), moveHighlight(0, 0, 'ArrowUp')]).toEqual([0, 9, 4, 0])
  })
})

describe('the footer', () => {
  const AVATAR = '头像只存在本机，点头像更换。邻座里同事能看见，不会上传。'
  it.each([
    ['remote', false, `${AVATAR} 验证邮箱后才能生成。 验证码 10 分钟内有效。`],
    ['remote', true, `${AVATAR} 验证码 10 分钟内有效。`],
    ['local', false, `${AVATAR} 验证邮箱后才能生成。 本地模式：验证码固定为 482913，服务端上线后改为真实邮件。`],
    ['local', true, `${AVATAR} 本地模式：验证码固定为 482913，服务端上线后改为真实邮件。`],
  ] as const)('%s mode, e-mail %s', (mode, hasEmail, text) => {
    expect(profileFooter(mode, hasEmail)).toBe(text)
  })
})
