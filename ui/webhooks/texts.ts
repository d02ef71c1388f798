// Every text of the group robots: the manager, its settings section and the image
// preparation.
import type { WebhookPlatform } from './types'

export interface PlatformTexts {
  /** The title in the platform buttons and the empty state. */
  title: string
  /** The hint under the title in the platform buttons. */
  hint: string
  /** The short label of cards, counts and the test picture. */
  label: string
  /** The badge's letter. */
  letter: string
  /** The pill's tooltip when the robot cannot send images; "" for WeCom. */
  imageHint: string
  /** The inspector's warning for a robot that cannot send images; "" for WeCom. */
  imageWarning: string
  /** "怎么拿到 Webhook？" */
  webhookSteps: readonly string[]
}

export const platformTexts: Record<WebhookPlatform, PlatformTexts> = {
  wecom: {
    title: '企业微信',
    hint: '文字和图片都能直接发',
    label: '企微',
    letter: '企',
    imageHint: '',
    imageWarning: '',
    webhookSteps: [
      '打开企业微信群，点右上角「···」。',
      '选「群机器人」→「添加机器人」→「新创建一个机器人」。',
      '设好名称和头像，复制 Webhook。',
    ],
  },
  feishu: {
    title: '飞书',
    hint: '文字直接发；发图要填应用凭证',
    label: '飞书',
    letter: '飞',
    imageHint: '填应用凭证后可发图',
    imageWarning: '这个飞书机器人还没填应用凭证，图片不会发出。',
    webhookSteps: [
      '打开飞书群，点右上角「···」→「设置」。',
      '选「群机器人」→「添加机器人」→「自定义机器人」。',
      '填头像、名称，添加后复制 Webhook。',
    ],
  },
  dingtalk: {
    title: '钉钉',
    hint: '文字直接发；发图要填企业机器人',
    label: '钉钉',
    letter: '钉',
    imageHint: '填企业机器人后可发图',
    imageWarning: '这个钉钉机器人还没填企业机器人，图片不会发出。',
    webhookSteps: [
      '打开钉钉群，进入「群设置」→「智能群助手」。',
      '「添加机器人」→「自定义机器人」。',
      '设好名字、头像和安全设置（至少一种），复制 Webhook。',
    ],
  },
}

export const webhookTexts = {
  title: '群机器人',
  editTitle: (name: string) => `编辑：${name || '未命名'}`,
  addTitle: '添加机器人',
  footer: '本机直连飞书 / 钉钉 / 企微官方地址，不经中转站。Webhook 和密钥只写进系统凭据库，界面只显示是否已保存。',
  maxRobots: '群机器人最多 20 个',
  maxRobotsTip: '最多 20 个',

  // the list
  count: (n: number, max: number) => `${n} / ${max}`,
  add: '添加机器人',
  pillText: '文字',
  pillImage: '图片',
  pillImageOff: '图片未开通',
  neverTested: '还没测试过',
  testOk: (time: string) => `测试成功 · ${time}`,
  testFailed: (message: string) => `测试失败 · ${message || '未成功'}`,
  sendTest: '发送测试',
  testImage: '测试图片',
  edit: '编辑',
  delete: '删除',
  emptyTitle: '还没有机器人',
  emptyDescription: '在飞书、钉钉或企微的群里加自定义机器人，再到这里保存。',

  // the edit pane
  back: '返回',
  platform: '平台',
  platformChanged: '换了平台，请重新填写 Webhook',
  basic: '基本',
  name: '名称',
  namePlaceholder: '设计群',
  webhook: 'Webhook',
  webhookOptional: 'Webhook（选填）',
  savedPlaceholder: '已保存，留空保持不变',
  secret: '签名密钥',
  secretNote: '群里机器人安全设置开了「签名校验 / 加签」才填',
  keyword: '关键词',
  keywordPlaceholder: '群里设了自定义关键词就填其中一个',
  keywordNote: '群里设了自定义关键词就填其中一个，发送时会自动加到正文前面',
  howWebhook: '怎么拿到 Webhook？',
  images: '发图片',
  wecomImageNote: '企微不用额外配置。超过 2MB 或不是 JPG / PNG 的图会自动压缩成 JPG 再发。',
  feishuImageSwitch: '开启发图片',
  dingtalkImageSwitch: '开启发图片（企业机器人）',
  feishuAppId: 'App ID',
  feishuAppSecret: 'App Secret',
  howFeishuApp: '怎么创建飞书应用？',
  feishuAppSteps: [
    '飞书开放平台 → 创建企业自建应用。',
    '「添加应用能力」里开「机器人」。',
    '「权限管理」开通「获取与上传图片或文件资源」（im:resource）。',
    '创建版本并发布（企业里可能要管理员审核）。',
    '「凭证与基础信息」里复制 App ID 和 App Secret。',
  ],
  feishuAppNote: '图片由应用上传，再由上面这个群机器人发出，群里看到的还是同一个机器人。',
  dingtalkAppKey: 'AppKey',
  dingtalkAppSecret: 'AppSecret',
  dingtalkRobotCode: 'RobotCode',
  dingtalkRobotCodePlaceholder: '一般和 AppKey 相同',
  dingtalkConversation: '群会话 ID',
  dingtalkConversationPlaceholder: 'cid 开头',
  howDingtalkApp: '怎么配置钉钉企业机器人？',
  dingtalkAppSteps: [
    '群会话 ID 怎么拿到，还要在真实群里核对，目前不要照网上步骤操作。',
    '先向群管理员或应用开发者要 openConversationId，一般以 cid 开头。',
  ],
  dingtalkAppNote: '开启后文字和图片都由企业机器人发出，Webhook 可以不填。',
  tests: '发送测试',
  testTextButton: '发送测试文字',
  testImageButton: '发送测试图片',
  cancel: '取消',
  save: '保存',

  // the tests
  testMessage: (time: string) => `Lumavesta 测试消息 · ${time}`,
  sentToGroup: '已发到群里',
  testFailedPlain: '测试失败',
  sendStep: '发到群里',
  stepOk: (label: string) => `✓ ${label}`,
  stepFailed: (label: string, message?: string) => (message ? `✕ ${label} · ${message}` : `✕ ${label}`),

  // the confirmations
  deleteTitle: '删除机器人',
  deleteBody: (name: string) => `删除「${name}」后，画布上还指向它的节点会发不出去。`,
  imageOffTitle: '关闭发图片',
  imageOffBody: '关闭后会删除已保存的 App Secret',
  imageOffConfirm: '关闭',

  // the account page's section
  configured: (n: number) => `已配置 ${n} 个机器人`,
  none: '还没有机器人',
  configure: '配置机器人',
} as const

export const imageTexts = {
  missing: '图片文件找不到了',
  tooLarge: '压缩后仍超过上限',
  exportFailed: '导出失败',
  testPictureTitle: 'Lumavesta 测试图片',
} as const
