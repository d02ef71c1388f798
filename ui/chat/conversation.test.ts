import { describe, expect, it } from 'vitest'
import type { ModelEntry } from '@/models/types'
import { buildProviderMessages, chatModelsFor, chatRequestModel, questionTitle, type ChatMessage, type ToolRun } from './conversation'
import { chatTexts, toolTexts } from './texts'

const run = (over: Partial<ToolRun>): ToolRun => ({
  toolName: 'row_a',
  title: '运行多维表行「海报」',
  input: '猫',
  status: 'done',
  text: '',
  images: [],
  ...over,
})

describe('provider messages', () => {
  it('puts one system message first, then the conversation oldest first with reasoning, calls and tool results', () => {
    const messages: ChatMessage[] = [
      { id: 'm1', role: 'user', text: '第一问' },
      { id: 'm2', role: 'assistant', text: '第一答', reasoning: '想了想', vendorMeta: { thoughtSignatures: ['s1'] } },
      { id: 'm3', role: 'user', text: '画只猫' },
      {
        id: 'm4',
        role: 'assistant',
        text: '',
        toolCalls: [
          { id: 'c1', name: 'row_a', arguments: '{"input":"猫"}' },
          { id: 'c2', name: 'row_b', arguments: '{"input":"狗"}' },
        ],
      },
      { id: 'm5', role: 'tool', text: '', toolCallId: 'c1', run: run({ text: '一只橘猫', images: ['/d/outputs/a.png'] }) },
      { id: 'm6', role: 'assistant', text: '画好了' },
    ]
    const out = buildProviderMessages(messages, true)
    expect(out.map((m) => m.role)).toEqual(['system', 'user', 'assistant', 'user', 'assistant', 'tool', 'assistant'])
    expect(out[0].parts).toEqual([{ type: 'text', text: `${chatTexts.system}\n${chatTexts.systemTools}` }])
    expect(out[2]).toEqual({
      role: 'assistant',
      parts: [{ type: 'text', text: '第一答' }],
      reasoning: '想了想',
      vendorMeta: { thoughtSignatures: ['s1'] },
    })
    // The call that never got a tool message (a stopped round) is not sent.
    expect(out[4]).toEqual({ role: 'assistant', parts: [], toolCalls: [{ id: 'c1', name: 'row_a', arguments: '{"input":"猫"}' }] })
    expect(out[5]).toEqual({
      role: 'tool',
      parts: [{ type: 'text', text: `一只橘猫\n${toolTexts.imagesMade(1)}` }],
      toolCallId: 'c1',
      toolName: 'row_a',
    })
  })

  it('leaves out answers that failed or stopped before saying anything, and calls without a result', () => {
    const messages: ChatMessage[] = [
      { id: 'm1', role: 'user', text: '问' },
      { id: 'm2', role: 'assistant', text: '', error: '中转站请求失败' },
      { id: 'm3', role: 'assistant', text: '', stopped: true, toolCalls: [{ id: 'x', name: 'row_a', arguments: '{}' }] },
      { id: 'm4', role: 'assistant', text: '半句', stopped: true },
    ]
    const out = buildProviderMessages(messages, false)
    expect(out.map((m) => [m.role, m.parts])).toEqual([
      ['system', [{ type: 'text', text: chatTexts.system }]],
      ['user', [{ type: 'text', text: '问' }]],
      ['assistant', [{ type: 'text', text: '半句' }]],
    ])
  })

  it.each([
    ['done with text', run({ text: '文案' }), '文案'],
    ['done with nothing', run({}), toolTexts.noOutput],
    ['done with images only', run({ images: ['a', 'b'] }), toolTexts.imagesMade(2)],
    ['failed', run({ status: 'failed', text: '模型不在列表里' }), toolTexts.failedResult('模型不在列表里')],
    ['unknown tool', run({ status: 'failed', title: '', text: toolTexts.unknownTool('x') }), toolTexts.unknownTool('x')],
    ['declined', run({ status: 'declined' }), toolTexts.declinedResult],
    ['cancelled', run({ status: 'cancelled' }), toolTexts.cancelledResult],
    ['interrupted by a reload', run({ status: 'interrupted' }), toolTexts.interruptedResult],
    ['interrupted after an image', run({ status: 'interrupted', images: ['a'] }), `${toolTexts.interruptedResult}\n${toolTexts.imagesMade(1)}`],
  ])('a tool message tells the model the outcome: %s', (_n, r, text) => {
    const out = buildProviderMessages([{ id: 't', role: 'tool', text: '', toolCallId: 'c', run: r }], true)
    expect(out[1].parts).toEqual([{ type: 'text', text }])
  })

  it('titles a question by its first 30 characters on one line', () => {
    expect(questionTitle('  写一段\n关于秋天的文字，要有落叶、桂花香和傍晚的风，还要提到远方的朋友  ')).toBe(
      [...'写一段 关于秋天的文字，要有落叶、桂花香和傍晚的风，还要提到远方的朋友'].slice(0, 30).join(''),
    )
    expect(questionTitle('   ')).toBe(chatTexts.untitled)
  })
})

describe('chat models', () => {
  const m = (id: string, mode: 'text' | 'image' = 'text', extra: Partial<ModelEntry> = {}): ModelEntry => ({
    id,
    vendor: id.split('-')[0],
    mode,
    providerKind: mode === 'text' ? 'openai-chat' : 'openai-image',
    label: id,
    ...extra,
  })
  const list = [
    m('deepseek-v4.1-flash'),
    m('gpt-4o-mini'),
    m('gpt-image-2', 'image'),
    m('deepseek-v4-pro'),
    m('deepseek-r9-custom'),
    m('gemini-3-pro', 'text', { providerKind: 'gemini', requestModel: 'gemini-3-pro-preview' }),
  ]

  it.each([
    ['relay', ['deepseek-v4.1-flash', 'gpt-4o-mini', 'deepseek-v4-pro', 'deepseek-r9-custom', 'gemini-3-pro']],
    ['deepseek', ['deepseek-v4.1-flash', 'deepseek-v4-pro']],
  ] as const)('on %s offers the list text models it can serve, in list order', (channel, ids) => {
    expect(chatModelsFor(list, channel).map((x) => x.id)).toEqual(ids)
  })

  it.each([
    ['deepseek-v4.1-flash', 'relay', 'deepseek-v4.1-flash'],
    ['deepseek-v4.1-flash', 'deepseek', 'deepseek-flash'],
    ['deepseek-v4-pro', 'deepseek', 'deepseek-v4-pro'],
    ['gemini-3-pro', 'relay', 'gemini-3-pro-preview'],
  ] as const)('%s on %s is called %s', (id, channel, wire) => {
    expect(chatRequestModel(list.find((x) => x.id === id)!, channel)).toBe(wire)
  })
})
