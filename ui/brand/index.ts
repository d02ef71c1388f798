// Styles, brand kits, saved prompts and prompt polishing.
export * from './store'
export * from './polish'
