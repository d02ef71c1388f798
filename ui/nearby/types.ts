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

export interface LanPinRequest {
  peerAlias: string
  peerId: string
}

/** One item of `lan_send`: a local file, or a text that the core writes into a file. */
export type LanSendFile = { path: string; name: string; mime?: string | null } | { text: string; name: string }
