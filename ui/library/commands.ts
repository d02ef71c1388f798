// The library commands as the page calls them. Every path crosses the bridge relative
// to the root; `library_import` always carries its four keys, absent ones as null.
import { invoke } from '@/platform/bridge'
import type { LibraryList, LibraryNode, LibraryPaged, LibraryRootInfo, LibrarySearch } from './types'

function listOf(value: unknown): LibraryNode[] {
  return Array.isArray(value) ? (value as LibraryNode[]) : []
}

function asList(value: unknown): LibraryList {
  const v = (value ?? {}) as Partial<LibraryList>
  return { folders: listOf(v.folders), files: listOf(v.files) }
}

function asSearch(value: unknown): LibrarySearch {
  return { ...asList(value), truncated: (value as Partial<LibrarySearch> | null)?.truncated === true }
}

function asPaged(value: unknown): LibraryPaged {
  const v = (value ?? {}) as Partial<LibraryPaged>
  const count = (n: unknown) => (typeof n === 'number' && n >= 0 ? n : 0)
  return {
    listing: count(v.listing),
    folderCount: count(v.folderCount),
    fileCount: count(v.fileCount),
    favorites: Array.isArray(v.favorites) ? v.favorites.filter((f): f is string => typeof f === 'string') : [],
    nodes: listOf(v.nodes),
  }
}

function asInfo(value: unknown): LibraryRootInfo {
  const v = (value ?? {}) as Partial<LibraryRootInfo>
  return {
    root: typeof v.root === 'string' ? v.root : '',
    lastRelative: typeof v.lastRelative === 'string' ? v.lastRelative : '',
    missing: v.missing === true,
    custom: v.custom === true,
    configured: v.configured === true,
    favorites: Array.isArray(v.favorites) ? v.favorites.filter((f): f is string => typeof f === 'string') : [],
  }
}

export const libraryRoot = async () => asInfo(await invoke('library_root'))
export const librarySetRoot = async (path: string) => asInfo(await invoke('library_set_root', { path }))
export const libraryResetRoot = async () => asInfo(await invoke('library_reset_root'))
/** The sub-folders of a folder (the tree's question): its files are not looked at. */
export const libraryFolders = async (relative: string) =>
  asList(await invoke('library_list', { relative, foldersOnly: true })).folders
export const libraryOpenPaged = async (relative: string, count: number) =>
  asPaged(await invoke('library_open_paged', { relative, count }))
export const libraryListingPage = async (listing: number, offset: number, count: number) =>
  listOf(((await invoke('library_listing_page', { listing, offset, count })) as { nodes?: unknown } | null)?.nodes)
export const librarySearch = async (query: string) =>
  asSearch(await invoke('library_search', { relative: '', query }))
export const libraryFavorites = async () => asSearch(await invoke('library_favorites'))

export async function libraryFavorite(relative: string, on: boolean): Promise<string[]> {
  const list = await invoke<unknown>('library_favorite', { relative, on })
  return Array.isArray(list) ? list.filter((f): f is string => typeof f === 'string') : []
}

export const libraryMkdir = (relative: string, name: string) => invoke<LibraryNode>('library_mkdir', { relative, name })
export const libraryRename = (relative: string, name: string) => invoke<null>('library_rename', { relative, name })
export const libraryMove = (relative: string, dest: string) => invoke<null>('library_move', { relative, dest })
export const libraryDelete = (relative: string) => invoke<null>('library_delete', { relative })
export const libraryReveal = (relative: string) => invoke<null>('library_reveal', { relative })
export const libraryReadText = (relative: string) => invoke<string>('library_read_text', { relative })

export interface ImportSource {
  fileName?: string | null
  bytesBase64?: string | null
  srcPath?: string | null
}

export function libraryImport(relative: string, src: ImportSource): Promise<LibraryNode> {
  return invoke<LibraryNode>('library_import', {
    relative,
    fileName: src.fileName ?? null,
    bytesBase64: src.bytesBase64 ?? null,
    srcPath: src.srcPath ?? null,
  })
}
