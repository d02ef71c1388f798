// The user agreement: what was accepted (agreement.json), the start-up decision whether
// to show the gate, and the gate's view state. Nothing after the gate starts before some
// version is accepted; once one is on record the application starts at once, and a newer
// remote version opens the gate over the running page.
import { shallowReactive, shallowRef, watch } from 'vue'
import { invoke } from '@/platform/bridge'
import { appWindow } from '@/platform/app-window'
import { frameState } from '@/platform/frame-state'
import { builtinAgreement } from './builtin-agreement'
import { isRec, serviceIsRemote } from './common'

export interface AgreementDoc {
  version: number
  title: string
  /** Restricted HTML; shown only through sanitizeAgreementHtml. */
  body: string
  publishedAt?: number
}

export type AgreementSource = 'remote' | 'bundled'

export interface AcceptedAgreement {
  version: number
  acceptedAt: number
  source: AgreementSource
}

export interface AgreementState {
  version: 1
  accepted?: AcceptedAgreement
  cache?: AgreementDoc
}

export const AGREEMENT_FILE = 'agreement.json'

const isVersion = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 1

/** An agreement document, or nothing when any of its rules is broken. */
export function parseAgreementDoc(value: unknown): AgreementDoc | undefined {
  if (!isRec(value)) return undefined
  const { version, title, body, publishedAt } = value
  if (!isVersion(version)) return undefined
  if (typeof title !== 'string' || !/\S/.test(title)) return undefined
  if (typeof body !== 'string' || body === '') return undefined
  const doc: AgreementDoc = { version, title, body }
  if (typeof publishedAt === 'number' && Number.isFinite(publishedAt)) doc.publishedAt = publishedAt
  return doc
}

function parseAccepted(value: unknown): AcceptedAgreement | undefined {
  if (!isRec(value)) return undefined
  const { version, acceptedAt, source } = value
  if (!isVersion(version)) return undefined
  if (typeof acceptedAt !== 'number' || !Number.isFinite(acceptedAt)) return undefined
  if (source !== 'remote' && source !== 'bundled') return undefined
  return { version, acceptedAt, source }
}

export function normalizeAgreementState(value: unknown): AgreementState {
  const state: AgreementState = { version: 1 }
  if (!isRec(value) || value.version !== 1) return state
  const accepted = parseAccepted(value.accepted)
  const cache = parseAgreementDoc(value.cache)
  if (accepted) state.accepted = accepted
  if (cache) state.cache = cache
  return state
}

export interface AgreementDecision {
  doc: AgreementDoc
  source: AgreementSource
  isUpdate: boolean
}

/** What the gate shows at start, or null to let the application run. */
export function decideAgreement(state: AgreementState, remote?: AgreementDoc | null): AgreementDecision | null {
  const accepted = state.accepted
  if (!accepted) {
    return remote ? { doc: remote, source: 'remote', isUpdate: false } : { doc: builtinAgreement, source: 'bundled', isUpdate: false }
  }
  if (remote && remote.version > accepted.version) return { doc: remote, source: 'remote', isUpdate: true }
  return null
}

// ---------- module state ----------

export interface AgreementGateState {
  open: boolean
  loading: boolean
  readonly: boolean
  doc: AgreementDoc | null
  source: AgreementSource
  isUpdate: boolean
  offlineFallback: boolean
}

// Shallow: the document stays the plain object it was parsed into.
export const agreementGateState = shallowReactive<AgreementGateState>({
  open: false,
  loading: false,
  readonly: false,
  doc: null,
  source: 'bundled',
  isUpdate: false,
  offlineFallback: false,
})

/** The last acceptance, for the account page. */
export const acceptedAgreement = shallowRef<AcceptedAgreement | undefined>(undefined)

// The frame keeps its content inert while the panel is shown.
watch(
  () => agreementGateState.open,
  (open) => {
    frameState.gateOpen = open
  },
  { flush: 'sync', immediate: true },
)

let current: AgreementState = { version: 1 }
let started: Promise<void> | undefined
let released = false
const waiters: (() => void)[] = []

function setState(state: AgreementState): void {
  current = state
  acceptedAgreement.value = state.accepted ? { ...state.accepted } : undefined
}

function release(): void {
  if (released) return
  released = true
  for (const resume of waiters.splice(0)) resume()
}

function openOn(doc: AgreementDoc | null, source: AgreementSource, isUpdate: boolean, offlineFallback: boolean, loading = false): void {
  Object.assign(agreementGateState, { doc, source, isUpdate, offlineFallback, readonly: false, loading, open: true })
}

async function readState(): Promise<AgreementState> {
  try {
    return normalizeAgreementState(await invoke<unknown>('read_data_json', { fileName: AGREEMENT_FILE }))
  } catch {
    return { version: 1 }
  }
}

function writeState(state: AgreementState): Promise<unknown> {
  return invoke('write_data_json', { fileName: AGREEMENT_FILE, value: state })
}

async function fetchRemote(): Promise<AgreementDoc | undefined> {
  try {
    return parseAgreementDoc(await invoke<unknown>('fetch_agreement'))
  } catch {
    return undefined
  }
}

async function decide(): Promise<void> {
  setState(await readState())
  const remote = await serviceIsRemote()
  if (current.accepted) release()
  if (!remote) {
    if (!current.accepted) openOn(builtinAgreement, 'bundled', false, false)
    return
  }
  if (current.accepted) {
    const doc = await fetchRemote()
    if (!doc) return
    const decision = decideAgreement(current, doc)
    if (decision) {
      openOn(decision.doc, decision.source, decision.isUpdate, false)
      return
    }
    // Not newer: remembered as the text of record, even when older than the accepted one.
    setState({ ...current, cache: doc })
    await writeState(current).catch(() => {})
    return
  }
  openOn(null, 'bundled', false, false, true)
  const doc = await fetchRemote()
  if (doc) openOn(doc, 'remote', false, false)
  else openOn(builtinAgreement, 'bundled', false, true)
}

/** The start-up decision; runs once per page load, later calls share its promise. */
export function startAgreementGate(): Promise<void> {
  started ??= decide().catch(() => {})
  return started
}

/** Resolves once some version is accepted; callers resume in the order they began to wait. */
export function waitAgreementAccepted(): Promise<void> {
  if (released) return Promise.resolve()
  return new Promise<void>((resolve) => waiters.push(resolve))
}

/**
 * The gate's accept button. A failed write leaves the panel open and the waiters
 * waiting (the new state stays in memory) and rejects with the store's text.
 */
export async function acceptAgreement(): Promise<void> {
  const view = agreementGateState
  if (view.loading || view.readonly || !view.doc) return
  const doc = view.doc
  const next: AgreementState = {
    version: 1,
    accepted: { version: doc.version, acceptedAt: Date.now(), source: view.source },
  }
  const cache = view.source === 'remote' ? doc : current.cache
  if (cache) next.cache = cache
  setState(next)
  await writeState(next)
  view.open = false
  release()
}

/** The gate's refuse button: the application ends. */
export async function declineAgreement(): Promise<void> {
  try {
    await invoke('quit_app')
  } catch {
    await appWindow.close()
  }
}

/** The accepted text when it is the cached one, else the built-in one. */
export function agreementForView(): AgreementDoc {
  const { accepted, cache } = current
  return accepted && cache && cache.version === accepted.version ? cache : builtinAgreement
}

export function showAgreementReadonly(): void {
  if (agreementGateState.open && !agreementGateState.readonly) return
  const doc = agreementForView()
  Object.assign(agreementGateState, {
    doc,
    source: doc === builtinAgreement ? 'bundled' : 'remote',
    isUpdate: false,
    offlineFallback: false,
    loading: false,
    readonly: true,
    open: true,
  })
}

export function closeAgreementReadonly(): void {
  if (agreementGateState.open && agreementGateState.readonly) agreementGateState.open = false
}

const pad = (n: number) => String(n).padStart(2, '0')

/** The local date as YYYY-MM-DD; "" for a value that is no valid time. */
export function formatAgreementDate(ms: number): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return ''
  const d = new Date(ms)
  if (Number.isNaN(d.getTime())) return ''
  return `${String(d.getFullYear()).padStart(4, '0')}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
}
