// One store file of the generic JSON store as a feature keeps it: read leniently into
// its normal form, and written whole. A file that was there but did not read is kept
// with backup_data_file before the first write replaces it, so a damaged file is never
// lost to a save.
import { invoke } from '@/platform/bridge'
import { errorText } from '@/platform/error-text'

const BACKUP_SOURCE_MISSING = '要备份的文件不存在'

export interface DataFile<T> {
  readonly fileName: string
  /** The normal form of what is stored; the empty value when the file is missing or broken. */
  read(): Promise<T>
  /** Whether the last read found a file it could not use. */
  readonly broken: boolean
  /** Writes the stored form (which may wrap the value, e.g. {version, items}). */
  write(stored: unknown): Promise<void>
  /** Keeps a copy of the file the last read could not use, now, and answers the copy's name. */
  backupNow(): Promise<string>
}

export function dataFile<T>(fileName: string, normalize: (raw: unknown) => T, empty: () => T): DataFile<T> {
  let broken = false
  return {
    fileName,
    get broken() {
      return broken
    },
    async read() {
      let raw: unknown
      try {
        raw = await invoke<unknown>('read_data_json', { fileName })
      } catch {
        broken = true
        return empty()
      }
      if (raw === null || raw === undefined) {
        broken = false
        return empty()
      }
      try {
        const value = normalize(raw)
        broken = false
        return value
      } catch {
        broken = true
        return empty()
      }
    },
    async write(stored) {
      if (broken) {
        try {
          await invoke('backup_data_file', { fileName })
        } catch (e) {
          // Nothing left to protect when the file has gone meanwhile.
          if (errorText(e) !== BACKUP_SOURCE_MISSING) throw e
        }
        broken = false
      }
      await invoke('write_data_json', { fileName, value: stored })
    },
    async backupNow() {
      const copy = await invoke<string>('backup_data_file', { fileName })
      broken = false
      return typeof copy === 'string' ? copy : ''
    },
  }
}
