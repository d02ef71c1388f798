// The save-as-template sheet belongs to the templates feature; it registers its opener
// here when it lands. Until then the workbenches offer no "存为模板".
import { shallowRef } from 'vue'
import type { StudioTemplateSource } from './studio'

export type SaveTemplateSource = StudioTemplateSource | { source: 'grid'; [key: string]: unknown }

export const saveTemplateOpener = shallowRef<((source: SaveTemplateSource) => void) | null>(null)
