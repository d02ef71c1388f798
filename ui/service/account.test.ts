import { beforeEach, describe, expect, it, vi } from 'vitest'
import * as bridge from '@/platform/testing/fake-bridge'
import { accountApi, emitAccountChanged, onAccountChanged, requireVerifiedEmail } from './account'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

beforeEach(() => bridge.resetBridge())

describe('accountApi', () => {
  const PROFILE = { nickname: '小林', email: 'a@b.cn', emailVerifiedAt: 5, mode: 'remote' }

  it.each([
    ['getProfile', [], 'account_get', {}],
    ['saveNickname', ['小林'], 'account_save_nickname', { nickname: '小林' }],
    ['sendEmailCode', ['a@b.cn'], 'account_send_email_code', { email: 'a@b.cn' }],
    ['verifyEmailCode', ['a@b.cn', '123456'], 'account_verify_email_code', { email: 'a@b.cn', code: '123456' }],
    ['unbindEmail', [], 'account_unbind_email', {}],
    ['avatarPath', [], 'account_avatar_path', {}],
    ['setAvatar', ['/9j/4AAQ'], 'account_set_avatar', { contentsBase64: '/9j/4AAQ' }],
    ['clearAvatar', [], 'account_clear_avatar', {}],
  ] as const)('%s is one %s call with camelCase keys; answer and error pass through', async (op, args, cmd, sent) => {
    const call = () => (accountApi[op] as (...a: readonly string[]) => Promise<unknown>)(...args)
    bridge.handle(cmd, () => PROFILE)
    await expect(call()).resolves.toEqual(PROFILE)
    expect(bridge.calls).toEqual([{ kind: 'invoke', cmd, args: sent }])

    bridge.handle(cmd, () => {
      throw '保存账号失败: No space left on device'
    })
    await expect(call()).rejects.toBe('保存账号失败: No space left on device')
  })
})

describe('"account-changed"', () => {
  it('reaches every listener before emit returns, and not after unsubscribing', () => {
    const seen: string[] = []
    const offA = onAccountChanged(() => seen.push('a'))
    const offB = onAccountChanged(() => seen.push('b'))
    emitAccountChanged()
    expect(seen).toEqual(['a', 'b'])
    offA()
    emitAccountChanged()
    expect(seen).toEqual(['a', 'b', 'b'])
    offB()
    emitAccountChanged()
    expect(seen).toHaveLength(3)
  })
})

describe('requireVerifiedEmail', () => {
  it.each([
    ['no address', { email: '' }, '请先到「账号」验证邮箱'],
    ['an address of blanks', { email: '  \u3000' }, '请先到「账号」验证邮箱'],
    ['an address, never verified, no session', { email: 'a@b.cn' }, null],
  ])('%s', async (_n, profile, refusal) => {
    bridge.handle('account_get', () => ({ nickname: '', mode: 'local', ...profile }))
    const gate = requireVerifiedEmail()
    if (refusal) await expect(gate).rejects.toThrow(refusal)
    else await expect(gate).resolves.toBeUndefined()
  })

  it('passes a read error through', async () => {
    bridge.handle('account_get', () => {
      throw '账号数据损坏'
    })
    await expect(requireVerifiedEmail()).rejects.toBe('账号数据损坏')
  })
})
