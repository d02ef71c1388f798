// Save and folder dialogs and the image clipboard, the same for every feature in both
// doors. Inside the window they are the door's own (native dialogs, GTK's clipboard).
// A browser yields no file path, so behind `lumavesta serve` the page asks for the
// path itself (PathPromptHost) and checks it with the door's `path_info` before it
// answers; the clipboard is the browser's.
import { reactive } from 'vue'
import { bytesToBase64 } from './base64'
import { currentDoor, shellCommand } from './bridge'
import { dialogTexts } from './texts'

export interface FileFilter {
  name: string
  extensions: string[]
}

export interface PathInfo {
  path: string
  absolute: boolean
  kind: 'file' | 'dir' | 'other' | 'none'
  parentIsDir: boolean
}

export type PathPromptKind = 'save' | 'folder' | 'files' | 'open'

interface PathPromptState {
  open: boolean
  kind: PathPromptKind
  /** The caller's title; '' for the prompt's own. */
  title: string
  value: string
  error: string
  /** The typed path names an existing file and the next confirm replaces it. */
  replacing: boolean
  checking: boolean
}

/** The state of the page's own path prompt; PathPromptHost shows it. */
export const pathPrompt = reactive<PathPromptState>({
  open: false,
  kind: 'save',
  title: '',
  value: '',
  error: '',
  replacing: false,
  checking: false,
})

let answer: ((path: string | null) => void) | undefined

function inWindow(): boolean {
  try {
    return currentDoor() === 'window'
  } catch {
    return false
  }
}

function askPath(kind: PathPromptKind, defaultPath: string, title = ''): Promise<string | null> {
  answer?.(null)
  Object.assign(pathPrompt, { open: true, kind, title, value: defaultPath, error: '', replacing: false, checking: false })
  return new Promise((resolve) => {
    answer = resolve
  })
}

function finish(path: string | null): void {
  const done = answer
  answer = undefined
  pathPrompt.open = false
  pathPrompt.checking = false
  done?.(path)
}

/** The user closed the prompt: the dialog answers null. */
export function cancelPathPrompt(): void {
  finish(null)
}

export function editPathPrompt(value: string): void {
  pathPrompt.value = value
  pathPrompt.error = ''
  pathPrompt.replacing = false
}

/** Why the typed path cannot be taken, or '' when it can (then `replace` tells whether it overwrites). */
export function pathProblem(kind: PathPromptKind, info: PathInfo): { error: string; replace: boolean } {
  if (!info.absolute) return { error: dialogTexts.notAbsolute, replace: false }
  if (kind === 'folder') return { error: info.kind === 'dir' ? '' : dialogTexts.noFolder, replace: false }
  if (kind === 'files' || kind === 'open') return { error: info.kind === 'file' ? '' : dialogTexts.noFile, replace: false }
  if (info.kind === 'dir') return { error: dialogTexts.isFolder, replace: false }
  if (info.kind === 'other') return { error: dialogTexts.notAFile, replace: false }
  if (!info.parentIsDir) return { error: dialogTexts.noParent, replace: false }
  return { error: '', replace: info.kind === 'file' }
}

/** The lines of a files prompt, trimmed, without blank ones. */
export function promptedPaths(value: string): string[] {
  return value
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '')
}

/** A files prompt: every line must name an existing file; the answer is the lines joined. */
async function confirmFiles(typed: string): Promise<void> {
  const paths = promptedPaths(typed)
  if (paths.length === 0) {
    pathPrompt.error = dialogTexts.notAbsolute
    return
  }
  pathPrompt.checking = true
  const found: string[] = []
  for (const path of paths) {
    let info: PathInfo
    try {
      info = await shellCommand<PathInfo>('path_info', { path })
    } catch (e) {
      pathPrompt.checking = false
      pathPrompt.error = String(e)
      return
    }
    const { error } = pathProblem('files', info)
    if (error) {
      pathPrompt.checking = false
      if (pathPrompt.open && pathPrompt.value === typed) pathPrompt.error = `${error}：${path}`
      return
    }
    found.push(info.path)
  }
  pathPrompt.checking = false
  if (!pathPrompt.open || pathPrompt.value !== typed) return
  finish(found.join('\n'))
}

/** The prompt's confirm button: checks the path with the door, then answers it. */
export async function confirmPathPrompt(): Promise<void> {
  if (!pathPrompt.open || pathPrompt.checking) return
  const typed = pathPrompt.value
  if (pathPrompt.kind === 'files') return confirmFiles(typed)
  pathPrompt.checking = true
  let info: PathInfo
  try {
    info = await shellCommand<PathInfo>('path_info', { path: typed })
  } catch (e) {
    pathPrompt.checking = false
    pathPrompt.error = String(e)
    return
  }
  pathPrompt.checking = false
  // The user typed on while the door looked: check the new text on the next click.
  if (!pathPrompt.open || pathPrompt.value !== typed) return
  const { error, replace } = pathProblem(pathPrompt.kind, info)
  if (error) {
    pathPrompt.error = error
    return
  }
  if (replace && !pathPrompt.replacing) {
    pathPrompt.replacing = true
    pathPrompt.error = dialogTexts.exists
    return
  }
  finish(info.path)
}

/** The save dialog; null when the user cancels. */
export function saveFileDialog(opts: { defaultPath: string; filters: readonly FileFilter[] }): Promise<string | null> {
  if (inWindow()) return shellCommand<string | null>('dialog_save', { defaultPath: opts.defaultPath, filters: opts.filters })
  return askPath('save', opts.defaultPath)
}

/** The folder dialog (one folder), with the caller's title if given; null when the user cancels. */
export function pickFolderDialog(opts: { defaultPath?: string; title?: string } = {}): Promise<string | null> {
  const defaultPath = opts.defaultPath ?? ''
  const title = opts.title?.trim() ?? ''
  if (inWindow()) return shellCommand<string | null>('dialog_pick_folder', title ? { defaultPath, title } : { defaultPath })
  return askPath('folder', defaultPath, title)
}

/** The open dialog with multiple selection: the chosen files' paths, or null when cancelled. */
export async function openFilesDialog(): Promise<string[] | null> {
  if (inWindow()) return shellCommand<string[] | null>('dialog_open_files', {})
  const answer = await askPath('files', '')
  return answer === null ? null : promptedPaths(answer)
}

/** The open dialog for one file, with the caller's filters; null when the user cancels. */
export function openFileDialog(opts: { filters: readonly FileFilter[]; title?: string }): Promise<string | null> {
  const title = opts.title?.trim() ?? ''
  if (inWindow()) return shellCommand<string | null>('dialog_open', title ? { filters: opts.filters, title } : { filters: opts.filters })
  return askPath('open', '', title)
}

function browserClipboard(): Clipboard | undefined {
  const c = typeof navigator === 'undefined' ? undefined : navigator.clipboard
  return c && typeof c.write === 'function' && typeof ClipboardItem === 'function' ? c : undefined
}

/** Whether an image can be put on the clipboard here. */
export function canWriteClipboardImage(): boolean {
  return inWindow() || browserClipboard() !== undefined
}

/** Puts a PNG on the clipboard as "image/png"; throws "当前环境不能复制图片" where that is impossible. */
export async function writeClipboardPng(png: Uint8Array): Promise<void> {
  if (inWindow()) {
    await shellCommand('clipboard_write_png', { pngBase64: bytesToBase64(png) })
    return
  }
  const clipboard = browserClipboard()
  if (!clipboard) throw dialogTexts.noClipboard
  const blob = new Blob([png.slice().buffer], { type: 'image/png' })
  try {
    await clipboard.write([new ClipboardItem({ 'image/png': blob })])
  } catch {
    throw dialogTexts.clipboardRefused
  }
}
