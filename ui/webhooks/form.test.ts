import { describe, expect, it } from 'vitest'
import {
  emptyWebhookForm,
  formCanSendImages,
  formatTestTime,
  lastTestLine,
  platformCountsLine,
  switchFormPlatform,
  webhookDraftFromForm,
  webhookFormFromRobot,
  webhookImageHint,
  webhookImageWarning,
  webhookPlatformLabel,
} from './form'
import type { WebhookForm, WebhookPublic } from './types'

const robot = (over: Partial<WebhookPublic> = {}): WebhookPublic => ({
  id: 'wh_0123456789abcdef0123456789abcdef',
  name: '设计群',
  platform: 'feishu',
  keyword: '日报',
  hasUrl: true,
  hasSecret: true,
  hasAppSecret: false,
  canSendImages: false,
  ...over,
})

const form = (over: Partial<WebhookForm> = {}): WebhookForm => ({ ...emptyWebhookForm(), ...over })

describe('texts by platform', () => {
  it.each([
    ['feishu', '飞书', '填应用凭证后可发图', '这个飞书机器人还没填应用凭证，图片不会发出。'],
    ['dingtalk', '钉钉', '填企业机器人后可发图', '这个钉钉机器人还没填企业机器人，图片不会发出。'],
    ['wecom', '企微', '', ''],
    ['lark', '企微', '', ''],
    ['', '企微', '', ''],
    [undefined, '企微', '', ''],
  ])('%s: %s', (platform, label, hint, warning) => {
    expect([webhookPlatformLabel(platform), webhookImageHint(platform), webhookImageWarning(platform)]).toEqual([label, hint, warning])
  })
})

describe('the form', () => {
  it('starts empty, for WeCom unless told: every text empty, every flag off', () => {
    for (const [f, platform] of [
      [emptyWebhookForm(), 'wecom'],
      [emptyWebhookForm('dingtalk'), 'dingtalk'],
    ] as const) {
      const { platform: p, ...rest } = f
      expect(p).toBe(platform)
      expect(Object.keys(rest)).toHaveLength(13)
      expect(Object.values(rest).every((v) => v === '' || v === false)).toBe(true)
    }
  })

  it.each([
    ['Feishu without an application', robot(), false],
    ['Feishu with an App ID', robot({ app: { appId: 'cli_1' } }), true],
    ['Feishu with only a saved app secret', robot({ hasAppSecret: true }), true],
    ['WeCom with an application left over', robot({ platform: 'wecom', app: { appId: 'x' }, hasAppSecret: true }), false],
    ['DingTalk with an empty App Key and no secret', robot({ platform: 'dingtalk', app: { appId: '' } }), false],
  ])('from a saved robot: %s has image sending %s', (_n, r, imageOn) => {
    expect(webhookFormFromRobot(r).imageOn).toBe(imageOn)
  })

  it('from a saved robot keeps its plain fields and flags but no secret', () => {
    const r = robot({ platform: 'dingtalk', app: { appId: 'ding1', robotCode: 'rc', conversationId: 'cid1' }, hasAppSecret: true, hasSecret: false })
    expect(webhookFormFromRobot(r)).toEqual({
      id: r.id,
      name: '设计群',
      platform: 'dingtalk',
      url: '',
      secret: '',
      keyword: '日报',
      imageOn: true,
      appId: 'ding1',
      appSecret: '',
      robotCode: 'rc',
      conversationId: 'cid1',
      hasUrl: true,
      hasSecret: false,
      hasAppSecret: true,
    })
  })

  it('a platform switch keeps the id, name and keyword only; the same platform changes nothing', () => {
    const typed = form({
      id: 'wh_1',
      name: 'n',
      platform: 'feishu',
      keyword: ' k ',
      url: 'https://open.feishu.cn/open-apis/bot/v2/hook/x',
      secret: 's',
      imageOn: true,
      appId: 'a',
      appSecret: 'as',
      robotCode: 'r',
      conversationId: 'c',
      hasUrl: true,
      hasSecret: true,
      hasAppSecret: true,
    })
    expect(switchFormPlatform(typed, 'feishu')).toBe(typed)
    const switched = switchFormPlatform(typed, 'wecom')
    expect(switched).toEqual({ ...emptyWebhookForm('wecom'), id: 'wh_1', name: 'n', keyword: ' k ' })
    // Back again brings nothing back.
    expect(switchFormPlatform(switched, 'feishu')).toEqual({ ...emptyWebhookForm('feishu'), id: 'wh_1', name: 'n', keyword: ' k ' })
  })

  it.each([
    ['WeCom, whatever else', form({ platform: 'wecom' }), true],
    ['Feishu with image sending off', form({ platform: 'feishu', appId: 'a', appSecret: 's' }), false],
    ['Feishu with ID and typed secret', form({ platform: 'feishu', imageOn: true, appId: 'a', appSecret: 's' }), true],
    ['Feishu with ID and saved secret', form({ platform: 'feishu', imageOn: true, appId: 'a', hasAppSecret: true }), true],
    ['Feishu with a blank ID', form({ platform: 'feishu', imageOn: true, appId: '  ', appSecret: 's' }), false],
    ['Feishu with a blank typed secret only', form({ platform: 'feishu', imageOn: true, appId: 'a', appSecret: '  ' }), false],
    [
      'DingTalk with all four',
      form({ platform: 'dingtalk', imageOn: true, appId: 'a', robotCode: 'r', conversationId: 'c', hasAppSecret: true }),
      true,
    ],
    ['DingTalk without robot code', form({ platform: 'dingtalk', imageOn: true, appId: 'a', conversationId: 'c', appSecret: 's' }), false],
    ['DingTalk with a blank conversation', form({ platform: 'dingtalk', imageOn: true, appId: 'a', robotCode: 'r', conversationId: ' ', appSecret: 's' }), false],
    ['DingTalk without a secret', form({ platform: 'dingtalk', imageOn: true, appId: 'a', robotCode: 'r', conversationId: 'c' }), false],
  ])('can send images: %s → %s', (_n, f, ok) => {
    expect(formCanSendImages(f)).toBe(ok)
  })
})

describe('the draft of a form', () => {
  it.each([
    [
      'a new WeCom robot: no id, no secret, app null, keyword untrimmed',
      form({ name: '  设计群 ', url: ' https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k ', secret: 'typed before', keyword: ' 日报 ', appId: 'x', imageOn: true }),
      { name: '设计群', platform: 'wecom', url: 'https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k', keyword: ' 日报 ', app: null },
    ],
    [
      'a saved Feishu robot, fields left empty, image sending off',
      form({ id: 'wh_1', name: 'n', platform: 'feishu', url: '  ', secret: '', appId: 'stale', hasUrl: true }),
      { id: 'wh_1', name: 'n', platform: 'feishu', keyword: '', app: null },
    ],
    [
      'Feishu with images: no robot code or conversation',
      form({ platform: 'feishu', name: 'f', secret: ' s ', imageOn: true, appId: ' cli ', appSecret: ' sec ', robotCode: 'r', conversationId: 'c' }),
      { name: 'f', platform: 'feishu', secret: 's', keyword: '', app: { appId: 'cli', appSecret: 'sec' } },
    ],
    [
      'Feishu with images and the saved secret kept',
      form({ platform: 'feishu', name: 'f', imageOn: true, appId: 'cli', appSecret: '  ', hasAppSecret: true }),
      { name: 'f', platform: 'feishu', keyword: '', app: { appId: 'cli' } },
    ],
    [
      'DingTalk with images: all four, trimmed',
      form({ platform: 'dingtalk', name: 'd', imageOn: true, appId: ' k ', appSecret: ' s ', robotCode: ' r ', conversationId: ' cid ' }),
      { name: 'd', platform: 'dingtalk', keyword: '', app: { appId: 'k', appSecret: 's', robotCode: 'r', conversationId: 'cid' } },
    ],
    [
      'DingTalk with images: blank code and conversation left out',
      form({ platform: 'dingtalk', name: 'd', imageOn: true, appId: '', robotCode: ' ', conversationId: '' }),
      { name: 'd', platform: 'dingtalk', keyword: '', app: { appId: '' } },
    ],
  ])('%s', (_n, f, draft) => {
    expect(webhookDraftFromForm(f)).toStrictEqual(draft)
  })
})

describe('the last test of a card', () => {
  // 2024-03-05 07:08 local time.
  const at = new Date(2024, 2, 5, 7, 8, 59).getTime()

  it('formats the time as MM-DD HH:mm in local time', () => {
    expect(formatTestTime(at)).toBe('03-05 07:08')
    expect(formatTestTime(new Date(2023, 11, 31, 23, 59))).toBe('12-31 23:59')
  })

  it.each([
    ['never tested', undefined, '还没测试过'],
    ['a success', { ok: true, at, message: '已发到群里' }, '测试成功 · 03-05 07:08'],
    ['a failure with its message', { ok: false, at, message: '关键词不匹配（keywords not in content）' }, '测试失败 · 关键词不匹配（keywords not in content）'],
    ['a failure without one', { ok: false, at, message: '' }, '测试失败 · 未成功'],
  ])('%s', (_n, test, line) => {
    expect(lastTestLine(test)).toBe(line)
  })
})

describe('the counts of the settings section', () => {
  it.each([
    [[], ''],
    [['feishu', 'wecom', 'feishu'], '飞书 2 · 企微 1'],
    [['wecom', 'dingtalk', 'feishu'], '飞书 1 · 钉钉 1 · 企微 1'],
    [['dingtalk', 'dingtalk'], '钉钉 2'],
  ] as const)('%j reads %j', (platforms, line) => {
    expect(platformCountsLine(platforms.map((platform) => ({ platform })))).toBe(line)
  })
})
