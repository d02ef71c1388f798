// The catalog with the user's model list, for a workbench: loaded at mount and again on
// every "catalog-changed".
import { onBeforeUnmount, ref } from 'vue'
import { toastError } from '@/components/ui/toast'
import { onCatalogChanged } from '@/models/catalog'
import { loadCatalogWithPrefs } from '@/models/model-prefs'
import { errorText } from '@/platform/error-text'
import type { ModelCatalog } from '@/models/types'

export function useWorkbenchCatalog(onReloaded?: () => void) {
  const catalog = ref<ModelCatalog>({ version: 1, models: [], styles: [] })
  async function load(): Promise<void> {
    try {
      catalog.value = (await loadCatalogWithPrefs()).catalog
    } catch (e) {
      toastError(errorText(e))
    }
  }
  const stop = onCatalogChanged(() => void load().then(() => onReloaded?.()))
  onBeforeUnmount(stop)
  return { catalog, load }
}
