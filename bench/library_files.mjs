// Fills a library root with N files in its top folder, a mix as a picture folder has
// them: seven in ten small PNG pictures, two in ten short texts, one in ten other files.
// Usage: node bench/library_files.mjs N ROOT_DIR   (never run in CI)
import { mkdirSync, writeFileSync } from 'node:fs'
import path from 'node:path'

const n = Number(process.argv[2] ?? 5000)
const root = process.argv[3]
if (!root || !(n >= 0)) {
  console.error('usage: library_files.mjs N ROOT_DIR')
  process.exit(2)
}
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAIElEQVR4nGP8z4APMOGVZRjVMKphVMOohlENoxpGsgYAmm0BH6mJ7pcAAAAASUVORK5CYII=',
  'base64',
)
mkdirSync(root, { recursive: true })
for (let i = 0; i < n; i++) {
  const k = i % 10
  const name = k < 7 ? `照片_${i}.png` : k < 9 ? `笔记_${i}.txt` : `文档_${i}.pdf`
  writeFileSync(path.join(root, name), k < 7 ? png : k < 9 ? `第 ${i} 条` : 'pdf')
}
