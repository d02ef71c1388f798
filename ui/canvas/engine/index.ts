// The canvas engine: the canvas record and its store files, the node registry,
// compiling and running a canvas, and running canvases and rows as chat tools.
export * from './types'
export * from './registry'
export * from './store'
export * from './compile'
export * from './run'
export * from './invoke'
export { NodeError, drawWatermark, firstTextCell } from './work'
export { createCanvas2d, loadLocalImage, type Canvas2d } from '@/files/canvas2d'
export { engineTexts } from './texts'
