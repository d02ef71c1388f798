// The tools a send offers, read afresh each time: grid rows with an AI cell.
import type { ModelCatalog } from '@/models/types'
import { readRunnableRows, rowTools } from './row-tools'
import type { ChatTool } from './turn'

export async function loadChatTools(catalog: Pick<ModelCatalog, 'models' | 'styles'>): Promise<ChatTool[]> {
  const rows = await readRunnableRows(catalog)
  return rowTools(rows, catalog)
}
