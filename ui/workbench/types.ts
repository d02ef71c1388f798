// The records of the studio and the grid.
import type { MediaFile as UploadFile } from '@/files/upload-cells'
import type { DraftMode } from './picker'

/** A file of a draft or a cell: a stored copy (`path`) or inline data (`dataUrl`, "" when a path is set). */
export interface MediaFile extends UploadFile {
  dataUrl: string
}

/** The settings a draft and each of its results share. */
export interface DraftSettings {
  mode: DraftMode
  styleId: string
  vendor: string
  model: string
  aspectRatio: string
  imageResolution: string
  imageQuality: string
  /** At most 3, copied into refs/. */
  refs: MediaFile[]
}

export interface StudioDraft extends DraftSettings {
  prompt: string
  /** 1 to 4 images per click. */
  count: number
  brandKitId: string
}

export interface StudioResult extends DraftSettings {
  id: string
  createdAt: number
  /** The prompt as typed, before the kit's note and the style were added. */
  rawPrompt: string
  brandNote: string
  path: string
}

export interface StudioFile {
  version: 1
  draft: StudioDraft
  results: StudioResult[]
}
