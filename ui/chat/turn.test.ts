import { describe, expect, it, vi } from 'vitest'
import { reactive, watch } from 'vue'
import type { ProviderMessage, StreamDelta, ToolSpec } from '@/models/types'
import type { ChatMessage, ToolRun } from './conversation'
import { chatTexts, toolTexts } from './texts'
import { parseToolInput, runTurn, toolName, type ChatTool, type StreamFn, type ToolsMode } from './turn'

type Round = StreamDelta[] | Error | 'hang'

/** A model that answers each round from a script, recording what it was sent. */
function scriptedModel(...rounds: Round[]) {
  const sent: { messages: ProviderMessage[]; tools: ToolSpec[] }[] = []
  const stream: StreamFn = async function* (messages, tools, signal) {
    sent.push({ messages: structuredClone(messages), tools })
    const round = rounds[sent.length - 1] ?? [{ type: 'text', delta: '（没有更多回合）' }]
    if (round instanceof Error) throw round
    if (round === 'hang') {
      yield { type: 'text', delta: '半句' }
      await new Promise((_res, rej) => signal.addEventListener('abort', () => rej(new Error('已取消')), { once: true }))
      return
    }
    for (const d of round) yield d
  }
  return { stream, sent }
}

const call = (name: string, args: string, id = 'call-1'): StreamDelta[] => [
  { type: 'toolCall', index: 0, id, name, argumentsDelta: args.slice(0, 3) },
  { type: 'toolCall', index: 0, argumentsDelta: args.slice(3) },
  { type: 'finish', reason: 'tool_calls' },
]
const say = (text: string): StreamDelta[] => [
  { type: 'reasoning', delta: '先想' },
  { type: 'text', delta: text.slice(0, 2) },
  { type: 'text', delta: text.slice(2) },
  { type: 'finish', reason: 'stop' },
]

function fakeTool(name = 'row_a'): ChatTool & { inputs: string[] } {
  const inputs: string[] = []
  return {
    name,
    title: '运行多维表行「海报」',
    description: '海报',
    inputs,
    run: async (input) => {
      inputs.push(input)
      return { text: `做好了：${input}`, images: ['/data/outputs/a.png'] }
    },
  }
}

function turn(mode: ToolsMode, model: ReturnType<typeof scriptedModel>, tools: ChatTool[], confirm = vi.fn<(r: ToolRun) => Promise<boolean>>(async () => true)) {
  const messages = reactive<ChatMessage[]>([{ id: 'u', role: 'user', text: '画一只猫' }])
  const ctrl = new AbortController()
  const done = runTurn({ messages, stream: model.stream, tools, mode, confirm, signal: ctrl.signal })
  return { messages, ctrl, done, confirm }
}

const roles = (list: readonly ChatMessage[]) => list.map((m) => m.role)

describe('a turn without tools', () => {
  it('streams text and reasoning into one answer and offers no tools when chatTools is "off"', async () => {
    const model = scriptedModel(say('你好呀'))
    const t = turn('off', model, [fakeTool()])
    expect(await t.done).toEqual({ answer: '你好呀', stopped: false })
    expect(model.sent).toHaveLength(1)
    expect(model.sent[0].tools).toEqual([])
    expect(model.sent[0].messages.map((m) => m.role)).toEqual(['system', 'user'])
    expect(t.messages[1]).toMatchObject({ role: 'assistant', text: '你好呀', reasoning: '先想', streaming: false })
  })

  it('adds the text that comes in one task to the answer at once, and text that comes later after it', async () => {
    const later = (ms: number) => new Promise((res) => setTimeout(res, ms))
    const stream: StreamFn = async function* () {
      // A frame's pieces, handed over in one call.
      for (const delta of ['一', '二', '三']) yield { type: 'text', delta }
      await later(5)
      yield { type: 'text', delta: '四' }
    }
    const messages = reactive<ChatMessage[]>([{ id: 'u', role: 'user', text: '数数' }])
    const seen: string[] = []
    const stop = watch(() => messages[1]?.text, (t) => t !== undefined && seen.push(t), { flush: 'sync' })
    await runTurn({ messages, stream, tools: [], mode: 'off', confirm: async () => true, signal: new AbortController().signal })
    stop()
    expect(seen).toEqual(['', '一二三', '一二三四'])
  })

  it('keeps what came before a failure, with the error text, and gives no answer', async () => {
    const model = scriptedModel(new Error('中转站请求失败（500）'))
    const t = turn('auto', model, [])
    expect(await t.done).toEqual({ stopped: false, error: '中转站请求失败（500）' })
    expect(t.messages[1]).toMatchObject({ role: 'assistant', error: '中转站请求失败（500）', streaming: false })
  })

  it('"停止" ends the stream, keeps the partial text and marks it stopped', async () => {
    const model = scriptedModel('hang')
    const t = turn('off', model, [])
    await vi.waitFor(() => expect(t.messages[1]?.text).toBe('半句'))
    t.ctrl.abort()
    expect(await t.done).toEqual({ stopped: true })
    expect(t.messages[1]).toMatchObject({ text: '半句', stopped: true, streaming: false })
  })
})

describe('the tool loop', () => {
  it('"auto" runs the call at once with its input, returns the outcome as a tool message and streams again', async () => {
    const model = scriptedModel(call('row_a', '{"input":"橘猫"}'), say('画好了'))
    const tool = fakeTool()
    const t = turn('auto', model, [tool])
    expect(await t.done).toEqual({ answer: '画好了', stopped: false })
    expect(t.confirm).not.toHaveBeenCalled()
    expect(tool.inputs).toEqual(['橘猫'])
    expect(roles(t.messages)).toEqual(['user', 'assistant', 'tool', 'assistant'])
    expect(t.messages[2].run).toMatchObject({ status: 'done', input: '橘猫', text: '做好了：橘猫', images: ['/data/outputs/a.png'] })
    expect(model.sent[0].tools).toEqual([
      {
        name: 'row_a',
        description: '海报',
        parameters: {
          type: 'object',
          properties: { input: { type: 'string', description: toolTexts.inputDescription } },
          required: ['input'],
        },
      },
    ])
    const second = model.sent[1].messages
    expect(second.map((m) => m.role)).toEqual(['system', 'user', 'assistant', 'tool'])
    expect(second[2].toolCalls).toEqual([{ id: 'call-1', name: 'row_a', arguments: '{"input":"橘猫"}' }])
    expect(second[3]).toMatchObject({ toolCallId: 'call-1', toolName: 'row_a' })
    expect(second[3].parts[0]).toEqual({ type: 'text', text: `做好了：橘猫\n${toolTexts.imagesMade(1)}` })
  })

  it.each([
    ['yes', true, 'done', ['海报']],
    ['no', false, 'declined', []],
  ] as const)('"confirm" asks before each call; answered %s the call is %s', async (_n, yes, status, ran) => {
    const model = scriptedModel(call('row_a', '{"input":"海报"}'), say('好的'))
    const tool = fakeTool()
    let asked: ToolRun | undefined
    const confirm = vi.fn(async (r: ToolRun) => {
      asked = { ...r }
      return yes
    })
    const t = turn('confirm', model, [tool], confirm)
    expect(await t.done).toEqual({ answer: '好的', stopped: false })
    expect(asked).toMatchObject({ status: 'asking', input: '海报', title: '运行多维表行「海报」' })
    expect(tool.inputs).toEqual(ran)
    expect(t.messages[2].run?.status).toBe(status)
    if (!yes) expect(model.sent[1].messages[3].parts[0]).toEqual({ type: 'text', text: toolTexts.declinedResult })
  })

  it.each([
    ['yes', true, 'done'],
    ['no', false, 'declined'],
  ] as const)('"auto" still asks at a step that waits for a person; answered %s the run is %s, and the model is told', async (_n, yes, status) => {
    const model = scriptedModel(call('canvas_g', '{"input":"发群"}'), say('好的'))
    const tool: ChatTool = {
      name: 'canvas_g',
      title: '运行画布「发群」',
      description: '',
      run: async (_input, _signal, confirm) => {
        if (!(await confirm('发群前确认'))) return { text: '', images: [], error: '未通过确认' }
        return { text: '', images: [], sent: ['已发送 · 钉钉 · 文字 1 条'] }
      },
    }
    let asked: ToolRun | undefined
    const confirm = vi.fn(async (r: ToolRun) => {
      asked = { ...r }
      return yes
    })
    const t = turn('auto', model, [tool], confirm)
    await t.done
    expect(confirm).toHaveBeenCalledTimes(1)
    expect(asked).toMatchObject({ status: 'asking', step: '发群前确认' })
    const run = t.messages[2].run
    expect(run?.status).toBe(status)
    expect(run?.step).toBeUndefined()
    const told = model.sent[1].messages[3].parts[0]
    if (yes) {
      expect(run?.sent).toEqual(['已发送 · 钉钉 · 文字 1 条'])
      expect(told).toEqual({ type: 'text', text: toolTexts.sentResult('已发送 · 钉钉 · 文字 1 条') })
    } else {
      // The user's no, not a failure of the run.
      expect(run).toMatchObject({ declinedStep: '发群前确认', text: '' })
      expect(told).toEqual({ type: 'text', text: toolTexts.stepDeclinedResult('发群前确认') })
    }
  })

  it.each([
    ['bad arguments', call('row_a', '{"input":42}'), toolTexts.badArguments],
    ['arguments that are no JSON', call('row_a', '{"inp'), toolTexts.badArguments],
    ['an unknown tool', call('row_zz', '{"input":"x"}'), toolTexts.unknownTool('row_zz')],
  ])('%s fail the call with a clear text, run nothing and ask nothing', async (_n, round, text) => {
    const model = scriptedModel(round, say('抱歉'))
    const tool = fakeTool()
    const t = turn('confirm', model, [tool])
    expect(await t.done).toMatchObject({ answer: '抱歉' })
    expect(t.confirm).not.toHaveBeenCalled()
    expect(tool.inputs).toEqual([])
    expect(t.messages[2].run).toMatchObject({ status: 'failed', text })
  })

  it('a failing tool reports its error back to the model', async () => {
    const model = scriptedModel(call('row_a', '{"input":"x"}'), say('失败了'))
    const tool: ChatTool = { name: 'row_a', title: 'T', description: '', run: async () => Promise.reject(new Error('模型不在「我的模型」里')) }
    const t = turn('auto', model, [tool])
    await t.done
    expect(t.messages[2].run).toMatchObject({ status: 'failed', text: '模型不在「我的模型」里' })
    expect(model.sent[1].messages[3].parts[0]).toEqual({ type: 'text', text: toolTexts.failedResult('模型不在「我的模型」里') })
  })

  it('"停止" while a call waits for the answer cancels it and ends the turn', async () => {
    const model = scriptedModel(call('row_a', '{"input":"x"}'), say('不该到这里'))
    const tool = fakeTool()
    const confirm = vi.fn(() => new Promise<boolean>(() => {}))
    const t = turn('confirm', model, [tool], confirm)
    await vi.waitFor(() => expect(confirm).toHaveBeenCalled())
    t.ctrl.abort()
    expect(await t.done).toEqual({ stopped: true })
    expect(tool.inputs).toEqual([])
    expect(t.messages[2].run?.status).toBe('cancelled')
    expect(model.sent).toHaveLength(1)
  })

  it('stops a model that keeps calling tools after the round limit', async () => {
    const rounds = Array.from({ length: 3 }, (_v, i) => call('row_a', '{"input":"x"}', `c${i}`))
    const model = scriptedModel(...rounds)
    const t = runTurn({
      messages: reactive<ChatMessage[]>([{ id: 'u', role: 'user', text: '?' }]),
      stream: model.stream,
      tools: [fakeTool()],
      mode: 'auto',
      confirm: async () => true,
      signal: new AbortController().signal,
      maxRounds: 3,
    })
    expect(await t).toEqual({ stopped: false, error: chatTexts.tooManyRounds })
    expect(model.sent).toHaveLength(3)
  })
})

describe('tool names and arguments', () => {
  it('makes function names vendors accept from record ids', () => {
    expect(toolName('row', 'row-m1x.2:中文')).toBe('row_row-m1x_2___')
    expect(toolName('canvas', 'g'.repeat(80))).toHaveLength(64)
  })

  it.each([
    ['{"input":"猫"}', '猫'],
    ['{"input":""}', ''],
    ['', undefined],
    ['{}', undefined],
    ['["猫"]', undefined],
    ['{"input":null}', undefined],
  ])('reads %s as %s', (args, input) => {
    expect(parseToolInput(args)).toBe(input)
  })
})
