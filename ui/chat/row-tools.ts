// Grid rows with an AI cell, offered to the model as tools: a call runs a copy of the
// row with its input in the row's first text cell; the stored row stays as it is.
import { mergeStyles, readUserStyles } from '@/brand/store'
import { appendHistory, makeHistoryId } from '@/files/history'
import { saveGeneratedImage } from '@/files/saver'
import type { ModelCatalog } from '@/models/types'
import { invoke } from '@/shell/bridge'
import { copyTaskRow, parseTaskStore, rowHasAiCell, TASKS_FILE, type TaskRow } from '@/workbench/grid'
import { RowRunError, runRow, type RowHistoryItem } from '@/workbench/grid-run'
import { gridTexts } from '@/workbench/texts'
import { toolTexts } from './texts'
import { toolName, type ChatTool, type ToolOutcome } from './turn'

const TEXT_INPUTS = new Set(['text-input-single', 'text-input-multi'])

export function firstTextCell(row: Pick<TaskRow, 'cells'>) {
  return row.cells.find((c) => TEXT_INPUTS.has(c.moduleKey))
}

/** The rows of tasks.json that can run; a missing or broken file offers none. */
export async function readRunnableRows(catalog: Pick<ModelCatalog, 'models'>): Promise<TaskRow[]> {
  try {
    const raw = await invoke<unknown>('read_data_json', { fileName: TASKS_FILE })
    if (raw === null || raw === undefined) return []
    return parseTaskStore(raw, catalog).rows.filter(rowHasAiCell)
  } catch {
    return []
  }
}

async function record(name: string, items: readonly RowHistoryItem[]): Promise<void> {
  for (const item of items) {
    await appendHistory({
      id: makeHistoryId('chat'),
      kind: item.kind,
      title: name,
      createdAt: Date.now(),
      ...(item.kind === 'image' ? { resultPath: item.path } : { resultText: item.text }),
      source: 'chat',
    }).catch(() => {})
  }
}

function outcomeOf(items: readonly RowHistoryItem[]): ToolOutcome {
  const texts: string[] = []
  const images: string[] = []
  for (const item of items) {
    if (item.kind === 'image') images.push(item.path)
    else texts.push(item.text)
  }
  return { text: texts.join('\n\n'), images }
}

/** Runs a copy of `row` with `input` in its first text cell. */
export async function runRowTool(
  row: TaskRow,
  input: string,
  catalog: Pick<ModelCatalog, 'models' | 'styles'>,
  signal: AbortSignal,
): Promise<ToolOutcome> {
  const copy = copyTaskRow(row)
  const cell = firstTextCell(copy)
  if (cell) cell.inputData = input
  const styles = mergeStyles(catalog.styles, await readUserStyles().catch(() => []))
  const name = row.name || gridTexts.newRow(1)
  try {
    const out = await runRow(copy, catalog, saveGeneratedImage, { signal, styles })
    await record(name, out.history)
    return outcomeOf(out.history)
  } catch (e) {
    if (e instanceof RowRunError) await record(name, e.history)
    throw e
  }
}

export function rowTools(rows: readonly TaskRow[], catalog: Pick<ModelCatalog, 'models' | 'styles'>): ChatTool[] {
  return rows.map((row) => {
    const name = row.name || gridTexts.newRow(1)
    return {
      name: toolName('row', row.id),
      title: toolTexts.rowTool(name),
      description: toolTexts.rowDescription(name, firstTextCell(row) !== undefined),
      run: (input, signal) => runRowTool(row, input, catalog, signal),
    }
  })
}
