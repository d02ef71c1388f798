// The save-as-template sheet belongs to the templates feature; it registers its opener
// here while its host is mounted. Without one the workbenches offer no "存为模板".
import { shallowRef } from 'vue'
import type { CanvasTemplateSource } from '@/canvas/editor/template-source'
import type { gridTemplateSource } from './grid-run'
import type { StudioTemplateSource } from './studio'

export type SaveTemplateSource = StudioTemplateSource | ReturnType<typeof gridTemplateSource> | CanvasTemplateSource

export const saveTemplateOpener = shallowRef<((source: SaveTemplateSource) => void) | null>(null)
