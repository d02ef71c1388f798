// The file and media layer's public face: file commands, kinds and limits, asset URLs,
// image export, drag payloads, upload-cell helpers, the image saver, the viewer rules,
// the editor host and the history wrappers. Components are imported by their files.
export * from './commands'
export * from './media'
export * from './asset'
export * from './export'
export * from './drag'
export * from './upload-cells'
export * from './watermark'
export * from './saver'
export * from './viewer'
export * from './editor-host'
export * from './history'
export * from './data-file'
export * from './shelf'
export * from './shelf-drop'
export * from './upload'
