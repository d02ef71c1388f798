// The Nearby store: what the front end knows of the LAN service, kept in module-level
// reactive state, with the functions that drive the LAN commands beside it.
import { reactive } from 'vue'
import { onAccountChanged } from '@/service/account'
import { toastError, toastSuccess } from '@/components/ui/toast'
import { fileKindOf } from '@/files/media'
import { SHELF_STACK_MAX, useShelf } from '@/files/shelf'
import { shelfTexts } from '@/files/texts'
import type { CopiedFile } from '@/files/commands'
import { invoke, listen } from '@/platform/bridge'
import { errorText } from '@/platform/error-text'
import { lanRefresh, lanScan, reportLanError } from './lan-refresh'
import { isOutgoingActive, sendFailureText } from './status'
import { nearbyTexts, storeTexts } from './texts'
import { refreshLanWorks } from './works'
import type {
  LanIncomingFailure,
  LanIncomingOffer,
  LanOutgoingEvent,
  LanPeer,
  LanPinRequest,
  LanProgress,
  LanSendFile,
  LanStartInfo,
  LanTransfer,
} from './types'

export interface NearbyState {
  peers: LanPeer[]
  selfAlias: string
  visible: boolean
  portBusy: boolean
  incomingOffer: LanIncomingOffer | null
  incomingProgress: LanProgress | null
  /** The last receive that ended without all its files, until the user has read it. */
  incomingFailure: LanIncomingFailure | null
  outgoing: LanOutgoingEvent | null
  pendingSends: number
  history: LanTransfer[]
  pinRequest: LanPinRequest | null
  selfAvatarPath: string
  selfAvatarVersion: number
  avatars: Record<string, string>
}

const state = reactive<NearbyState>({
  peers: [],
  selfAlias: nearbyTexts.unnamed,
  visible: true,
  portBusy: false,
  incomingOffer: null,
  incomingProgress: null,
  incomingFailure: null,
  outgoing: null,
  pendingSends: 0,
  history: [],
  pinRequest: null,
  selfAvatarPath: '',
  selfAvatarVersion: 0,
  avatars: {},
})

/** One queued send and the files it carries, so a PIN retry resends exactly these. */
interface SendRecord {
  peerId: string
  files: LanSendFile[]
}

let started = false
let accountSubscribed = false
const unsubscribers: (() => void)[] = []
let sendChain: Promise<void> = Promise.resolve()
let runningSend: SendRecord | null = null
let lastEndedSend: SendRecord | null = null
let pinSend: SendRecord | null = null
/** Receives the user cancelled here: their end needs no telling. */
const cancelledHere = new Set<string>()

// ---- payload readers: events from the core are trusted for shape only as far as checked ----

type Obj = Record<string, unknown>
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v)
const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback)
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0)

function readPeer(v: unknown): LanPeer | null {
  if (!isObj(v) || typeof v.id !== 'string') return null
  const alias = text(v.alias)
  return {
    ...(v as Partial<LanPeer>),
    id: v.id,
    // Bidi marks and other invisible characters alone would leave the dot without a name.
    alias: alias.replace(/\p{Cf}/gu, '').trim() === '' ? nearbyTexts.unnamed : alias,
    ip: text(v.ip),
    port: count(v.port),
    protocol: text(v.protocol, 'https'),
    lastSeenAt: count(v.lastSeenAt),
  }
}

function readPeers(v: unknown): LanPeer[] {
  return Array.isArray(v) ? v.map(readPeer).filter((p): p is LanPeer => p !== null) : []
}

function readTransfers(v: unknown): LanTransfer[] {
  if (!Array.isArray(v)) return []
  return v.filter(isObj).map((t) => ({
    ...(t as Partial<LanTransfer>),
    id: text(t.id),
    direction: t.direction === 'out' ? 'out' : 'in',
    peerAlias: text(t.peerAlias),
    peerId: text(t.peerId),
    fileName: text(t.fileName),
    size: count(t.size),
    status: text(t.status),
    createdAt: count(t.createdAt),
  }))
}

function readAvatars(v: unknown): Record<string, string> {
  const out: Record<string, string> = {}
  if (isObj(v)) for (const [id, path] of Object.entries(v)) if (typeof path === 'string') out[id] = path
  return out
}

function readOffer(v: unknown): LanIncomingOffer | null {
  if (!isObj(v) || typeof v.sessionId !== 'string') return null
  const files = Array.isArray(v.files)
    ? v.files.filter(isObj).map((f) => ({
        id: text(f.id),
        fileName: text(f.fileName),
        size: count(f.size),
        fileType: text(f.fileType),
      }))
    : []
  const peer = readPeer(v.peer) ?? { id: '', alias: nearbyTexts.unnamed, ip: '', port: 0, protocol: 'https', lastSeenAt: 0 }
  return { sessionId: v.sessionId, peer, files, ...(typeof v.expiresAt === 'number' ? { expiresAt: v.expiresAt } : {}) }
}

function readMissing(v: unknown): LanIncomingFailure['failed'] {
  return Array.isArray(v) ? v.filter(isObj).map((f) => ({ fileName: text(f.fileName), error: text(f.error) })) : []
}

function readProgress(v: unknown): LanProgress | null {
  if (!isObj(v) || typeof v.sessionId !== 'string') return null
  return { sessionId: v.sessionId, fileId: text(v.fileId), received: count(v.received), total: count(v.total), direction: text(v.direction) }
}

function readOutgoing(v: unknown): LanOutgoingEvent | null {
  if (!isObj(v)) return null
  return {
    sessionId: text(v.sessionId),
    peerAlias: text(v.peerAlias),
    status: text(v.status),
    received: count(v.received),
    total: count(v.total),
    ...(typeof v.fileName === 'string' ? { fileName: v.fileName } : {}),
    ...(typeof v.error === 'string' ? { error: v.error } : {}),
  }
}

// ---- the event table ----

const EVENTS: readonly [string, (payload: unknown) => void][] = [
  ['lan://peers', (p) => (state.peers = readPeers(isObj(p) ? p.peers : undefined))],
  ['lan://visible', (p) => (state.visible = isObj(p) && p.visible === true)],
  ['lan://port-busy', (p) => (state.portBusy = isObj(p) && p.busy === true)],
  [
    'lan://incoming',
    (p) => {
      state.incomingOffer = readOffer(p)
      // A new offer takes the sheet.
      if (state.incomingOffer) state.incomingFailure = null
    },
  ],
  [
    'lan://incoming-clear',
    (p) => {
      const id = isObj(p) ? p.sessionId : undefined
      const offer = state.incomingOffer
      const failed = isObj(p) ? readMissing(p.failed) : []
      if (offer && offer.sessionId === id && failed.length > 0 && !cancelledHere.has(offer.sessionId)) {
        state.incomingFailure = { sessionId: offer.sessionId, peerAlias: offer.peer.alias, offered: offer.files.length, failed }
      }
      if (typeof id === 'string') cancelledHere.delete(id)
      if (offer && offer.sessionId === id) state.incomingOffer = null
      if (state.incomingProgress && state.incomingProgress.sessionId === id) state.incomingProgress = null
    },
  ],
  [
    'lan://progress',
    (p) => {
      const progress = readProgress(p)
      if (progress && progress.direction !== 'out') state.incomingProgress = progress
    },
  ],
  ['lan://outgoing', (p) => (state.outgoing = readOutgoing(p))],
  ['lan://history', (p) => (state.history = readTransfers(isObj(p) ? p.items : undefined))],
  [
    'lan://pin-required',
    (p) => {
      const peerId = isObj(p) ? text(p.peerId) : ''
      state.pinRequest = { peerAlias: isObj(p) ? text(p.peerAlias) : '', peerId }
      // The request belongs to the send for that peer that runs now or has just ended.
      pinSend = [runningSend, lastEndedSend].find((s) => s !== null && s.peerId === peerId) ?? null
      state.outgoing = null
    },
  ],
  ['lan://avatars', (p) => (state.avatars = readAvatars(isObj(p) ? p.items : undefined))],
  [
    'lan://error',
    (p) => {
      reportLanError(isObj(p) ? text(p.message) : '')
    },
  ],
]

// ---- life cycle ----

export function applyStartInfo(info: Partial<LanStartInfo> | null | undefined): void {
  if (!info) return
  state.visible = info.visible === true
  const alias = typeof info.alias === 'string' ? info.alias : ''
  state.selfAlias = alias === '' ? nearbyTexts.unnamed : alias
}

export async function reloadAvatars(): Promise<void> {
  try {
    const answer = readAvatars(await invoke('lan_avatars'))
    state.avatars = { ...answer, ...state.avatars }
  } catch {
    // the service may not run yet: the avatars event fills the map later
  }
}

export async function reloadSelfAvatar(): Promise<void> {
  try {
    const path = await invoke<string | null>('account_avatar_path')
    state.selfAvatarPath = typeof path === 'string' ? path : ''
  } catch {
    state.selfAvatarPath = ''
  }
  state.selfAvatarVersion += 1
}

export async function startNearby(): Promise<void> {
  if (started) return
  started = true
  if (!accountSubscribed) {
    accountSubscribed = true
    onAccountChanged(() => void reloadSelfAvatar())
  }
  const subscriptions = await Promise.all(EVENTS.map(([event, handler]) => Promise.resolve(listen(event, handler))))
  unsubscribers.push(...subscriptions)
  try {
    applyStartInfo(await lanScan<LanStartInfo>('lan_start'))
  } catch (e) {
    toastError(errorText(e))
  }
  try {
    state.peers = readPeers(await invoke('lan_peers'))
  } catch {
    // keep the peers the events have brought
  }
  try {
    state.history = readTransfers(await invoke('lan_history'))
  } catch {
    state.history = []
  }
  await reloadAvatars()
  await reloadSelfAvatar()
}

export function stopNearby(): void {
  started = false
  for (const off of unsubscribers.splice(0)) off()
  invoke('lan_stop').catch(() => {})
}

export async function restartNearby(): Promise<void> {
  try {
    await invoke('lan_stop')
    // A server that starts cleanly reports nothing, so the banner of the last failed start
    // goes now; a port that is still taken is reported again by the new server.
    state.portBusy = false
    applyStartInfo(await lanScan<LanStartInfo>('lan_start'))
  } catch (e) {
    toastError(errorText(e))
  }
  await reloadAvatars()
}

/** The Nearby page's refresh: one lan_refresh serves the peers and the works alike. */
export async function refreshNearby(): Promise<void> {
  try {
    applyStartInfo(await lanRefresh<LanStartInfo>())
  } catch {
    // a refresh of a stopped service shows nothing
  }
  await reloadAvatars()
  await refreshLanWorks({ scanned: true })
}

export async function setNearbyVisible(visible: boolean): Promise<void> {
  await invoke('lan_set_visible', { visible })
  state.visible = visible
}

// ---- sends ----

export function sendToPeer(peerId: string, files: LanSendFile[], pin?: string): Promise<void> {
  const record: SendRecord = { peerId, files }
  state.pendingSends += 1
  const run = sendChain.then(async () => {
    runningSend = record
    try {
      await invoke('lan_send', { peerId, files, pin: pin ?? null })
    } finally {
      runningSend = null
      lastEndedSend = record
    }
  })
  const settled = run.finally(() => {
    state.pendingSends = Math.max(0, state.pendingSends - 1)
  })
  sendChain = settled.catch(() => {})
  return settled.catch((e) => {
    toastError(sendFailureText(errorText(e)))
    throw e
  })
}

export async function retryWithPin(pin: string): Promise<void> {
  const request = state.pinRequest
  const send = pinSend
  state.pinRequest = null
  pinSend = null
  if (!request || !send || send.files.length === 0) return
  await sendToPeer(send.peerId, send.files, pin)
}

export function dismissPinRequest(): void {
  state.pinRequest = null
  pinSend = null
}

export function respondToOffer(sessionId: string, accept: boolean): Promise<unknown> {
  return invoke('lan_respond', { sessionId, accept })
}

export function cancelTransfer(sessionId: string): Promise<unknown> {
  if (state.incomingOffer?.sessionId === sessionId) cancelledHere.add(sessionId)
  return invoke('lan_cancel', { sessionId })
}

/** The user has read what a failed receive said. */
export function dismissIncomingFailure(): void {
  state.incomingFailure = null
}

export function clearOutgoing(): void {
  state.outgoing = null
}

/** Shows the file of a history record in its folder; the core takes the path from its own record. */
export function revealTransfer(transferId: string): Promise<unknown> {
  return invoke('lan_reveal_transfer', { transferId })
}

function shelfKind(name: string): 'image' | 'video' | 'text' {
  const kind = fileKindOf({ name })
  return kind === 'image' || kind === 'video' ? kind : 'text'
}

export async function addTransferToShelf(transferId: string): Promise<void> {
  const shelf = useShelf()
  if (!shelf.state.enabled) {
    toastError(storeTexts.shelfOff)
    return
  }
  await shelf.ensureLoaded()
  const slot = shelf.slots.value.find((s) => s.items.length < SHELF_STACK_MAX)
  if (!slot) {
    toastError(shelfTexts.full)
    return
  }
  const copied = await invoke<CopiedFile>('lan_add_to_shelf', { transferId })
  if (shelf.addToSlot(slot.id, { kind: shelfKind(copied.name), name: copied.name, path: copied.path })) {
    toastSuccess(storeTexts.shelfAdded)
  }
}

/** The LAN share of the frame's running work: the active or queued sends, and a waiting offer. */
export function lanRunningWork(): number {
  const active = state.outgoing && isOutgoingActive(state.outgoing.status) ? 1 : 0
  return Math.max(active, state.pendingSends) + (state.incomingOffer ? 1 : 0)
}

export function useNearby() {
  return state
}
