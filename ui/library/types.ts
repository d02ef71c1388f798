// The library's records as the core sends them (keys come in byte order: read by key).
export type LibraryKind = 'folder' | 'image' | 'video' | 'text' | 'other'

export interface LibraryNode {
  name: string
  /** Path inside the root, "/"-separated; "" for the root itself. */
  relative: string
  /** Absolute path, for previews through the asset protocol. */
  path: string
  kind: LibraryKind
  bytes: number
  /** Milliseconds since the epoch; 0 when unknown. */
  modifiedAt: number
}

export interface LibraryRootInfo {
  root: string
  lastRelative: string
  missing: boolean
  custom: boolean
  configured: boolean
  favorites: string[]
}

export interface LibraryList {
  folders: LibraryNode[]
  files: LibraryNode[]
}

export interface LibrarySearch extends LibraryList {
  truncated: boolean
}

/**
 * The first answer to opening a folder in parts: its first entries, folders first, in
 * the order the page shows them; library_listing_page gives the others from `listing`.
 */
export interface LibraryPaged {
  listing: number
  folderCount: number
  fileCount: number
  /** The favourites the order puts first (relative paths of entries in the folder). */
  favorites: string[]
  nodes: LibraryNode[]
}
