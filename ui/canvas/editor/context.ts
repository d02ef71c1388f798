// What the node cards ask of the editor that holds them.
import type { InjectionKey } from 'vue'
import type { MediaDragPayload } from '@/files/drag'
import type { NodeRunState } from '../engine'

export interface CanvasEditorApi {
  resolve: (nodeId: string, approved: boolean) => void
  dropText: (nodeId: string, payload: MediaDragPayload) => void
  dropImage: (nodeId: string, payload: MediaDragPayload) => void
  dropImageFiles: (nodeId: string, files: File[]) => void
}

export const CANVAS_EDITOR: InjectionKey<CanvasEditorApi> = Symbol('canvas-editor')

/** A node card's data in the graph view. */
export interface CardData {
  type: string
  title: string
  summary: string
  bypass: boolean
  known: boolean
  state?: NodeRunState
}

export const NODE_MIME = 'application/x-lumavesta-node'
