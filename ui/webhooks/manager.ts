// The robot manager's state and flows, apart from its looks: the list, the two panes,
// the tests, saving, deleting and the image-off confirmation. Nothing starts while a test
// or a save runs.
import { computed, reactive } from 'vue'
import { toastError } from '@/components/ui/toast'
import { errorText } from '@/platform/error-text'
import {
  deleteWebhook,
  emitWebhooksChanged,
  listWebhooks,
  saveWebhook,
  testWebhook,
} from './commands'
import {
  emptyWebhookForm,
  formatTestTime,
  switchFormPlatform,
  webhookDraftFromForm,
  webhookFormFromRobot,
  webhookPlatformLabel,
} from './form'
import { makeWebhookTestImage, removeTempFiles } from './images'
import { webhookTexts } from './texts'
import {
  MAX_WEBHOOKS,
  type LastTest,
  type TestKind,
  type TestResult,
  type TestWebhookInput,
  type WebhookDialogRequest,
  type WebhookForm,
  type WebhookPlatform,
  type WebhookPublic,
} from './types'

export type ManagerView = 'list' | 'edit'

export function createWebhookManager() {
  const state = reactive({
    robots: [] as WebhookPublic[],
    /** The list was read at least once (or failed to be). */
    loaded: false,
    view: 'list' as ManagerView,
    form: emptyWebhookForm(),
    /** "换了平台，请重新填写 Webhook" shows until the pane is opened again. */
    platformChanged: false,
    /** The result lines of the last test made in the edit pane. */
    result: null as TestResult | null,
    /** Travels with the next save. */
    pendingLastTest: null as LastTest | null,
    testing: '' as '' | TestKind,
    /** The card under test; "" for a test of the edit pane. */
    testingCard: '',
    saving: false,
    deleting: null as WebhookPublic | null,
    imageOffConfirm: false,
  })

  const busy = computed(() => state.testing !== '' || state.saving)
  const full = computed(() => state.robots.length >= MAX_WEBHOOKS)

  /** Answers whether the list was read; a failure shows its text unless quiet, and keeps the old list. */
  async function reload(quiet = false): Promise<boolean> {
    try {
      state.robots = await listWebhooks()
      return true
    } catch (e) {
      if (!quiet) toastError(errorText(e))
      return false
    } finally {
      state.loaded = true
    }
  }

  function showList(): void {
    state.view = 'list'
  }

  function add(platform: WebhookPlatform = 'wecom'): void {
    if (busy.value) return
    if (full.value) {
      toastError(webhookTexts.maxRobots)
      showList()
      return
    }
    state.form = emptyWebhookForm(platform)
    state.platformChanged = false
    state.result = null
    state.pendingLastTest = null
    state.view = 'edit'
  }

  function edit(robot: WebhookPublic): void {
    if (busy.value) return
    state.form = webhookFormFromRobot(robot)
    state.platformChanged = false
    state.result = null
    state.pendingLastTest = robot.lastTest ? { ...robot.lastTest } : null
    state.view = 'edit'
  }

  /** The manager was opened: reload, then follow the request. */
  async function opened(request: WebhookDialogRequest): Promise<void> {
    await reload()
    if (request.view === 'create') {
      add('wecom')
      return
    }
    if (request.view === 'edit' && request.id) {
      const robot = state.robots.find((r) => r.id === request.id)
      if (robot) {
        edit(robot)
        return
      }
    }
    showList()
  }

  /** The manager was closed: the next opening starts from the list, without confirmations. */
  function closed(): void {
    state.view = 'list'
    state.deleting = null
    state.imageOffConfirm = false
  }

  function choosePlatform(platform: WebhookPlatform): void {
    if (busy.value || platform === state.form.platform) return
    state.form = switchFormPlatform(state.form, platform)
    state.platformChanged = true
  }

  function setImageOn(on: boolean): void {
    if (busy.value) return
    if (!on && state.form.imageOn && state.form.hasAppSecret) {
      state.imageOffConfirm = true
      return
    }
    state.form.imageOn = on
  }

  function confirmImageOff(): void {
    Object.assign(state.form, { appId: '', appSecret: '', robotCode: '', conversationId: '', imageOn: false })
    state.imageOffConfirm = false
  }

  function cancelImageOff(): void {
    state.imageOffConfirm = false
  }

  function testInput(kind: TestKind, card: WebhookPublic | undefined, form: WebhookForm): TestWebhookInput {
    const base: TestWebhookInput = card
      ? { id: card.id, name: card.name, platform: card.platform, keyword: card.keyword, kind, record: true }
      : { ...webhookDraftFromForm(form), kind, record: false }
    if (kind === 'text') base.text = webhookTexts.testMessage(formatTestTime(Date.now()))
    return base
  }

  /** A text or image test of a card (recorded as its last test) or of the edit pane's form. */
  async function runTest(kind: TestKind, card?: WebhookPublic): Promise<void> {
    if (busy.value) return
    state.testing = kind
    state.testingCard = card?.id ?? ''
    const form = { ...state.form }
    let picture = ''
    try {
      const input = testInput(kind, card, form)
      if (kind === 'image') {
        picture = (await makeWebhookTestImage(webhookPlatformLabel(card ? card.platform : form.platform))).path
        input.imagePath = picture
      }
      const result = await testWebhook(input)
      if (card) {
        await reload()
        emitWebhooksChanged()
      } else {
        state.result = result
        const failed = result.steps.find((s) => !s.ok)
        state.pendingLastTest = {
          ok: result.ok,
          at: Date.now(),
          message: result.ok ? webhookTexts.sentToGroup : failed?.message || webhookTexts.testFailedPlain,
        }
      }
    } catch (e) {
      const text = errorText(e)
      if (card) {
        toastError(text)
      } else {
        state.result = { ok: false, steps: [{ label: webhookTexts.sendStep, ok: false, message: text }] }
        state.pendingLastTest = { ok: false, at: Date.now(), message: text }
      }
    } finally {
      if (picture) await removeTempFiles([picture])
      state.testing = ''
      state.testingCard = ''
    }
  }

  async function save(): Promise<void> {
    if (busy.value) return
    state.saving = true
    try {
      const draft = webhookDraftFromForm(state.form)
      if (state.pendingLastTest) draft.lastTest = { ...state.pendingLastTest }
      await saveWebhook(draft)
      await reload()
      emitWebhooksChanged()
      showList()
    } catch (e) {
      toastError(errorText(e))
    } finally {
      state.saving = false
    }
  }

  function askDelete(robot: WebhookPublic): void {
    if (busy.value) return
    state.deleting = robot
  }

  function cancelDelete(): void {
    state.deleting = null
  }

  async function confirmDelete(): Promise<void> {
    const robot = state.deleting
    if (busy.value || !robot) return
    state.saving = true
    try {
      await deleteWebhook(robot.id)
      state.deleting = null
      if (state.view === 'edit' && state.form.id === robot.id) showList()
      await reload()
      emitWebhooksChanged()
    } catch (e) {
      toastError(errorText(e))
    } finally {
      state.saving = false
    }
  }

  /** The sheet's close: from the edit pane back to the list; answers whether to close the manager. */
  function sheetClose(): boolean {
    if (state.view === 'edit') {
      if (!busy.value) showList()
      return false
    }
    return true
  }

  function back(): void {
    if (!busy.value) showList()
  }

  return {
    state,
    busy,
    full,
    reload,
    opened,
    closed,
    add,
    edit,
    back,
    choosePlatform,
    setImageOn,
    confirmImageOff,
    cancelImageOff,
    runTest,
    save,
    askDelete,
    cancelDelete,
    confirmDelete,
    sheetClose,
  }
}

export type WebhookManager = ReturnType<typeof createWebhookManager>
