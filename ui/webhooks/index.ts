// The group robots' public face for other features: the command wrappers, the change
// event, the manager's opening, the texts by platform, the form helpers and the image
// preparation. Components are imported by their files.
export * from './types'
export * from './commands'
export * from './form'
export * from './images'
