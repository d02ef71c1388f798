// The payloads of the LAN commands and "lan://" events, as the core writes them.
export interface LanPeer {
  id: string
  alias: string
  deviceModel?: string
  deviceType?: string
  ip: string
  port: number
  protocol: string
  lastSeenAt: number
}

export interface LanStartInfo {
  visible: boolean
  alias: string
  fingerprint: string
  ips: string[]
}

export type LanTransferStatus = 'sending' | 'receiving' | 'done' | 'failed' | 'cancelled' | 'rejected'

export interface LanTransfer {
  id: string
  direction: 'in' | 'out'
  peerAlias: string
  peerId: string
  fileName: string
  size: number
  path?: string
  status: LanTransferStatus | string
  error?: string
  createdAt: number
  finishedAt?: number
}

export interface LanOutgoingEvent {
  sessionId: string
  peerAlias: string
  status: 'waiting' | 'sending' | 'done' | 'failed' | 'cancelled' | 'rejected' | string
  received: number
  total: number
  fileName?: string
  error?: string
}

export interface LanProgress {
  sessionId: string
  fileId: string
  received: number
  total: number
  direction: 'in' | 'out' | string
}

export interface LanOfferFile {
  id: string
  fileName: string
  size: number
  fileType: string
}

export interface LanIncomingOffer {
  sessionId: string
  peer: LanPeer
  files: LanOfferFile[]
  expiresAt?: number
}

/** A file of an accepted offer that did not arrive, and why (the core's sentence). */
export interface LanMissingFile {
  fileName: string
  error: string
}

/** A receive that ended without all its files: what the incoming sheet says afterwards. */
export interface LanIncomingFailure {
  sessionId: string
  peerAlias: string
  /** Files the offer held. */
  offered: number
  failed: LanMissingFile[]
}

export interface LanPinRequest {
  peerAlias: string
  peerId: string
}

/** One item of `lan_send`: a local file, or a text that the core writes into a file. */
export type LanSendFile = { path: string; name: string; mime?: string | null } | { text: string; name: string }

/** What is shared between devices: a canvas or a grid row. */
export type WorkKind = 'canvas-graph' | 'grid-row'

/** One card of a peer's catalog of shared works. */
export interface WorkCard {
  kind: WorkKind
  id: string
  name: string
  groupName: string
  updatedAt: number
  fileCount: number
  byteSize: number
  nodeCount?: number
}

/** One peer's catalog as this device last heard it. */
export interface LanWorkPeerCatalog {
  peerId: string
  alias: string
  online: boolean
  items: WorkCard[]
}

/** A card as the lists show it, with its peer. */
export interface LanWorkItem {
  peerId: string
  alias: string
  online: boolean
  card: WorkCard
}

export type LanCloneMode = 'copy' | 'overwrite'

export interface LanCloneArgs {
  peerId: string
  kind: WorkKind
  remoteId: string
  mode: LanCloneMode
  overwriteLocalId?: string
}

/** The answer of lan_work_clone: the work with every file already copied into this device's folders. */
export interface LanCloneResult {
  kind: WorkKind
  origin: { peerId: string; remoteId: string; alias: string }
  row?: unknown
  graph?: unknown
}

/** "lan://work-progress": bytes of the pack received so far, of `total` (0 when unknown). */
export interface LanWorkProgress {
  fileId: string
  received: number
  total: number
}

/** Where a local work came from. */
export interface LanWorkImport {
  peerId: string
  remoteId: string
  kind: WorkKind
  localId: string
  alias: string
  importedAt: number
}
