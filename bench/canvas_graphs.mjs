// Writes graphs.json with one canvas of N nodes: a grid of cards, 16 to a row, 280 px apart
// across and 200 down, the kinds a canvas has (texts into image and text steps into
// previews), each wired to the next in its row; the view at the top left, zoom 1.
// Usage: node bench/canvas_graphs.mjs N > DATA_DIR/graphs.json   (never run in CI)
const n = Number(process.argv[2] ?? 200)
const types = ['input.text', 'ai.image', 'ai.text', 'output.preview']
const ports = { 'input.text': ['text', null], 'ai.image': ['images', 'prompt'], 'ai.text': ['text', 'images'], 'output.preview': [null, 'items'] }
const nodes = Array.from({ length: n }, (_v, i) => ({
  id: `node-${i}`,
  type: types[i % 4],
  title: '',
  config: types[i % 4] === 'input.text' ? { value: `第 ${i} 段文字` } : {},
  bypass: false,
  position: { x: (i % 16) * 280, y: Math.floor(i / 16) * 200 },
}))
const edges = []
for (let i = 0; i + 1 < n; i++) {
  const [out] = ports[types[i % 4]]
  const [, into] = ports[types[(i + 1) % 4]]
  if (out && into && (i + 1) % 16 !== 0) edges.push({ id: `edge-${i}`, from: { node: `node-${i}`, port: out }, to: { node: `node-${i + 1}`, port: into } })
}
const graph = { version: 1, id: 'graph-bench', name: '画布', groupId: 'group-bench', shared: false, createdAt: 1, updatedAt: 1, nodes, edges, viewport: { x: 0, y: 0, zoom: 1 } }
process.stdout.write(JSON.stringify({ version: 1, groups: [{ id: 'group-bench', name: '默认分组' }], currentId: graph.id, graphs: [graph] }))
