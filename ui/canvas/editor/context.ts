// What the node cards ask of the editor that holds them.
import type { InjectionKey } from 'vue'
import type { MediaDragPayload } from '@/files/drag'
import type { NodeCategory, NodeRunState } from '../engine'

export interface CanvasEditorApi {
  /** What the card of a node shows; none once the node is gone. */
  card: (nodeId: string) => CardData | undefined
  /** Whether the node's card is drawn in full (in view or near it), else a box of its size. */
  drawn: (nodeId: string) => boolean
  boxHeight: (nodeId: string) => number
  /** Told of each card element as it is drawn (its ports may need measuring). */
  cardDrawn: (el: HTMLElement | null) => void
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

const CATEGORY_COLORS: Record<NodeCategory, string> = {
  input: 'var(--system-teal)',
  ai: 'var(--system-indigo)',
  process: 'var(--system-orange)',
  output: 'var(--system-green)',
  logic: 'var(--system-yellow)',
  composite: 'var(--system-pink)',
}

/** The dot colour of a node category, on the cards and in the palette alike; grey for unknown types. */
export function categoryColor(category: NodeCategory | undefined): string {
  return (category && CATEGORY_COLORS[category]) || 'var(--system-gray)'
}
