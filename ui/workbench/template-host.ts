// The save-as-template sheet belongs to the templates feature; it registers its opener
// here while its host is mounted. Without one the workbenches offer no "存为模板".
// Features above the workbench (the canvas editor) add their source to SaveTemplateSources
// by augmenting this module, so the workbench never imports them.
import { shallowRef } from 'vue'
import type { gridTemplateSource } from './grid-run'
import type { StudioTemplateSource } from './studio'

export interface SaveTemplateSources {
  studio: StudioTemplateSource
  grid: ReturnType<typeof gridTemplateSource>
}

export type SaveTemplateSource = SaveTemplateSources[keyof SaveTemplateSources]

export const saveTemplateOpener = shallowRef<((source: SaveTemplateSource) => void) | null>(null)
