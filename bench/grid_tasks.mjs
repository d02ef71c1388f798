// Writes tasks.json with N rows in one group: each row a text cell, an AI image cell
// and an image output; the other nine cells empty, as a new row has them.
// Usage: node bench/grid_tasks.mjs N > DATA_DIR/tasks.json   (never run in CI)
const n = Number(process.argv[2] ?? 100)
const cell = (i, key = '') => ({
  cellIndex: i, moduleKey: key, moduleName: '', moduleType: '', vendor: '', model: '', aspectRatio: '',
  imageResolution: '', imageQuality: '', inputSources: [], inputData: key === 'text-input-single' ? `第 ${i} 格` : '',
  mediaFiles: [], styleId: '',
})
const keys = ['text-input-single', 'ai-image-generation', 'output-image']
const rows = Array.from({ length: n }, (_, r) => ({
  id: `row-bench-${r}`, name: `行 ${r + 1}`, groupId: 'group-bench', shared: false, status: 'idle',
  cells: Array.from({ length: 12 }, (_, i) => cell(i, keys[i])), imageHistory: [],
}))
process.stdout.write(JSON.stringify({ version: 3, groups: [{ id: 'group-bench', name: '默认分组', shared: false, collapsed: false }], rows }))
