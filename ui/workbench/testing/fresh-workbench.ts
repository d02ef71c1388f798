// A clean start for a mounted workbench: an empty bridge and toast log, no cached catalog
// or model list, and a core that knows no catalog paths, is in local mode and has its
// LAN service stopped.
import { handle, resetBridge } from '@/models/testing/fake-bridge'
import { resetToasts } from '@/components/ui/testing/toast-recorder'
import { invalidateCatalog } from '@/models/catalog'
import { resetModelPrefs } from '@/models/model-prefs'

export function freshWorkbench(): void {
  resetBridge()
  resetToasts()
  resetModelPrefs()
  invalidateCatalog()
  handle('get_catalog_paths', () => ({}))
  handle('catalog_has_remote', () => false)
  for (const cmd of ['lan_refresh', 'lan_work_refresh', 'lan_work_catalog']) handle(cmd, () => Promise.reject('邻座还没启动'))
}
