// The file commands of the core, under their own argument keys. Errors are the
// commands' texts.
import { invoke } from '@/platform/bridge'

export interface CopiedFile {
  path: string
  size: number
  name: string
}

export function saveLocalFile(opts: { suggestedName: string; contentsBase64: string; subdirectory?: string | null }): Promise<string> {
  return invoke<string>('save_local_file', {
    suggestedName: opts.suggestedName,
    contentsBase64: opts.contentsBase64,
    subdirectory: opts.subdirectory ?? null,
  })
}

export function copyIntoAppData(src: string, subdirectory: string, maxBytes?: number | null): Promise<CopiedFile> {
  return invoke<CopiedFile>('copy_into_app_data', { src, subdirectory, maxBytes: maxBytes ?? null })
}

/** The file's contents as base64. */
export function readAppDataFile(path: string): Promise<string> {
  return invoke<string>('read_app_data_file', { path })
}

/** The application data directory's path; empty when the core does not say. */
export async function appDataDir(): Promise<string> {
  try {
    const paths = await invoke<{ dataDir?: unknown }>('get_catalog_paths')
    return typeof paths?.dataDir === 'string' ? paths.dataDir.replace(/\/+$/, '') : ''
  } catch {
    return ''
  }
}

/** Whether `path` lies in the folder `dir` (or is it), by whole path components. */
export function isInFolder(dir: string, path: string): boolean {
  const d = dir.replace(/\/+$/, '')
  return d !== '' && (path === d || path.startsWith(`${d}/`))
}

/** "name.ext" → "name-2.ext", "name-3.ext" … */
function numbered(name: string, n: number): string {
  const dot = name.lastIndexOf('.')
  return dot > 0 ? `${name.slice(0, dot)}-${n}${name.slice(dot)}` : `${name}-${n}`
}

const MAX_NUMBERED = 99
// Names this page has handed out, so two saves under way at once never share one.
const handedOut = new Set<string>()

/**
 * `name`, or "name-2", "name-3" … : the first that no file in `subdirectory` of the data
 * directory has and this page has not handed out. save_local_file replaces a file of the
 * same name, so a save that must keep what is there asks here first.
 */
export async function freeDataFileName(subdirectory: string, name: string): Promise<string> {
  const dataDir = await appDataDir()
  const candidates = [name, ...Array.from({ length: MAX_NUMBERED - 1 }, (_, i) => numbered(name, i + 2))]
  const folder = `${dataDir}/${subdirectory}/`
  // Without the folder's path only this page's own names can be checked.
  const taken = dataDir ? await invoke<boolean[]>('app_data_files_exist', { paths: candidates.map((c) => folder + c) }) : []
  const free = candidates.find((c, i) => taken[i] !== true && !handedOut.has(folder + c)) ?? numbered(name, Date.now())
  handedOut.add(folder + free)
  return free
}

/** Sends nothing for an empty path. */
export async function deleteAppDataFile(path: string): Promise<void> {
  const p = path.trim()
  if (p === '') return
  await invoke('delete_app_data_file', { path: p })
}

export function downloadToLocal(url: string, suggestedName: string): Promise<string> {
  return invoke<string>('download_to_local', { url, suggestedName })
}

export function systemDownloadDir(): Promise<string> {
  return invoke<string>('system_download_dir')
}

export function uniqueUserFile(dir: string, fileName: string): Promise<string> {
  return invoke<string>('unique_user_file', { dir, fileName })
}

export async function writeUserFile(path: string, contentsBase64: string): Promise<void> {
  await invoke('write_user_file', { path, contentsBase64 })
}

/**
 * Saves picked or pasted bytes under a name no other save shares: save_local_file
 * replaces a file of the same name, and two uploads of "image.png" must both survive.
 */
export function saveUniqueLocalFile(opts: { name: string; contentsBase64: string; subdirectory: string }): Promise<string> {
  const random = Math.random().toString(36).slice(2, 8).padEnd(6, '0')
  return saveLocalFile({
    suggestedName: `${Date.now().toString(36)}-${random}-${opts.name || 'file'}`,
    contentsBase64: opts.contentsBase64,
    subdirectory: opts.subdirectory,
  })
}
