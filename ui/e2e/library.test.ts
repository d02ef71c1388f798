// The library page end to end: a real `lumavesta serve` (bridge calls traced) over a
// scratch root folder, driven in chromium on its main paths; files are checked on disk.
import { closeSync, existsSync, ftruncateSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { bothThemeShots, dragWithMouse, injectTestBundle, settledShot, showTheme, startApp, type RunningApp } from './harness'
import type { FileToDrop } from './library-entry'

let app: RunningApp
let page: Page
let scratch: string
let root: string
let picks: string
const MIB = 1024 * 1024

const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAIElEQVR4nGP8z4APMOGVZRjVMKphVMOohlENoxpGsgYAmm0BH6mJ7pcAAAAASUVORK5CYII=',
  'base64',
)

function put(rel: string, content: string | Buffer = ''): void {
  const path = join(root, rel)
  mkdirSync(join(path, '..'), { recursive: true })
  writeFileSync(path, content)
}

/** A sparse file of `size` bytes: nothing to write, everything to read. */
function sparse(path: string, size: number): void {
  const fd = openSync(path, 'w')
  ftruncateSync(fd, size)
  closeSync(fd)
}

const config = () => JSON.parse(readFileSync(join(app.dataDir, 'library.json'), 'utf8')) as { root?: string; favorites: string[] }
/** How often the core was asked for `cmd` so far (the server traces bridge calls). */
const invocations = (cmd: string) => app.serverLog().split('\n').filter((l) => l === `bridge: invoke ${cmd}`).length
const lib = () => page.locator('[data-library-page]')
const entryRow = (rel: string) => page.locator(`[data-main-panel] [data-entry="${rel}"]`)
const treeLabel = (rel: string) => page.locator(`[data-tree-panel] [data-tree-node="${rel}"] > [data-tree-row] [data-tree-label]`)
const shownEntries = () => page.locator('[data-main-panel] [data-entry]').evaluateAll((els) => els.map((e) => e.getAttribute('data-entry')))
const phase = (p: string) => page.waitForSelector(`[data-library-page][data-phase="${p}"]`)

async function openLibrary(): Promise<void> {
  await page.locator('[data-sidebar] [data-page="library"]').click()
  await lib().waitFor()
}

async function leaveAndOpen(): Promise<void> {
  await page.locator('[data-sidebar] [data-page="history"]').click()
  await page.waitForSelector('[data-history-page]')
  await openLibrary()
}

async function current(rel: string): Promise<void> {
  await page.waitForFunction(
    (rel) => document.querySelector(`[data-crumbs] [aria-current="page"]`)?.getAttribute('data-crumb') === rel,
    rel,
  )
}

const shot = (name: string) => settledShot(page, name)

async function menuOf(rel: string): Promise<void> {
  await entryRow(rel).hover()
  await entryRow(rel).locator('[data-more]').click()
  await page.locator('[data-library-menu]').waitFor()
}

async function sheetSubmit(): Promise<void> {
  await page.locator('[data-workflow-overlay] :is([data-sheet-submit], [data-confirm-ok])').click()
  await page.waitForSelector('[data-workflow-overlay]', { state: 'detached' })
}

const dropFiles = (selector: string, files: FileToDrop[]) =>
  page.evaluate(([selector, files]) => window.__library.dropFiles(selector, files), [selector, files] as const)

beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'lv-e2e-library-'))
  root = join(scratch, 'root')
  picks = join(scratch, 'picks')
  mkdirSync(picks, { recursive: true })
  put('photos/sea.png', PNG)
  put('photos/sky.png', PNG)
  put('docs/notes.md', '# 笔记\n第一行')
  put('docs/deep/er/inner.txt', 'inner')
  put('clip.mp4', 'not really a video')
  put('readme.txt', '读我')
  put('archive.zip', 'zip')
  put('v1.2/plan.md', '# 计划')
  app = await startApp({ bypassCSP: true, env: { LUMAVESTA_TRACE_BRIDGE: '1' } })
  page = app.page
  await page.waitForSelector('[data-home]')
  await injectTestBundle(page, 'library-entry.ts', '__library')
})

afterAll(async () => {
  await app?.stop()
  if (scratch) rmSync(scratch, { recursive: true, force: true })
})

describe('the library page', () => {
  it('starts in setup; "默认位置" makes the default folder the root', async () => {
    await openLibrary()
    await phase('setup')
    expect(await lib().locator('[data-empty-state] h2').innerText()).toBe('选择素材存放位置')
    expect(await page.locator('[data-root-button]').getAttribute('aria-label')).toBe('选择位置')
    expect(await page.locator('[data-new-folder]').isDisabled()).toBe(true)
    await page.locator('[data-setup-default]').click()
    await phase('ready')
    expect(config().root).toBe(join(app.dataDir, 'library'))
    expect(await lib().locator('[data-empty-state] h2').innerText()).toBe('还没有素材')
  })

  it('"配置位置" asks through the serve door’s path prompt, and cancelling changes nothing', async () => {
    await page.locator('[data-root-button]').click()
    await page.locator('[data-path-prompt-form]').waitFor()
    expect(await page.locator('.is-path-prompt [role="dialog"]').getAttribute('aria-label')).toBe('更换位置')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-path-prompt-form]', { state: 'detached' })
    expect(config().root).toBe(join(app.dataDir, 'library'))

    await page.locator('[data-root-button]').click()
    // The prompt starts at the present root.
    expect(await page.locator('#lv-path-prompt').inputValue()).toBe(join(app.dataDir, 'library'))
    await page.locator('#lv-path-prompt').fill(root)
    await page.locator('[data-path-confirm]').click()
    await page.waitForSelector('[data-path-prompt-form]', { state: 'detached' })
    await phase('ready')
    await page.waitForSelector('[data-main-panel] [data-entry="photos"]')
    expect(config().root).toBe(root)
    expect(await shownEntries()).toEqual(['docs', 'photos', 'v1.2', 'archive.zip', 'clip.mp4', 'readme.txt'])
  })

  it('browses by the tree, the breadcrumbs and the entries', async () => {
    await treeLabel('photos').click()
    await current('photos')
    expect(await shownEntries()).toEqual(['photos/sea.png', 'photos/sky.png'])
    expect(await entryRow('photos/sea.png').locator('img').getAttribute('src')).toContain('sea.png')
    await page.locator('[data-crumb=""]').click()
    await current('')
    await entryRow('docs').click()
    await current('docs')
    await entryRow('docs/deep').click()
    await current('docs/deep')
    // The tree unfolded down to the open folder.
    await treeLabel('docs/deep').waitFor()
    expect(await page.locator('[data-tree-node="docs/deep"] > [data-tree-row]').getAttribute('class')).toContain('is-current')
    await page.locator('[data-crumb="docs"]').click()
    await current('docs')
    expect(await shownEntries()).toEqual(['docs/deep', 'docs/notes.md'])
  })

  it('sends one search for two letters typed quickly', async () => {
    const before = invocations('library_search')
    await page.keyboard.press('Control+f')
    const input = page.locator('[data-search-input]')
    await expect.poll(() => input.evaluate((el) => el === document.activeElement)).toBe(true)
    await input.pressSequentially('no', { delay: 30 })
    await page.waitForSelector('[data-library-page][data-results="true"] [data-group="here"] [data-entry="docs/notes.md"]')
    expect(invocations('library_search')).toBe(before + 1)
    expect(await page.locator('[data-group="elsewhere"]').innerText()).toContain('其他位置暂无结果')
    await input.press('Escape')
    await page.waitForSelector('[data-search-input]', { state: 'detached' })
    await expect.poll(shownEntries).toEqual(['docs/deep', 'docs/notes.md'])
  })

  it('stars an entry and shows favourites only', async () => {
    await entryRow('docs/notes.md').hover()
    await entryRow('docs/notes.md').locator('[data-star]').click()
    await expect.poll(() => config().favorites).toEqual(['docs/notes.md'])
    await page.locator('[data-favorites-only]').click()
    await page.waitForSelector('[data-pane-case="split"]')
    expect(await shownEntries()).toEqual(['docs/notes.md'])
    await page.locator('[data-favorites-only]').click()
    await page.waitForSelector('[data-pane-case="items"]')
  })

  it('creates, renames and moves through the sheet’s tree', async () => {
    await page.locator('[data-new-folder]').click()
    const field = page.locator('[data-workflow-overlay] [data-sheet-input]')
    expect(await field.inputValue()).toBe('新建文件夹')
    await field.fill('草稿')
    await sheetSubmit()
    await entryRow('docs/草稿').waitFor()
    expect(existsSync(join(root, 'docs/草稿'))).toBe(true)

    await menuOf('docs/notes.md')
    await page.locator('[data-menu-item="rename"]').click()
    await page.locator('[data-workflow-overlay] [data-sheet-input]').fill('笔记.md')
    await sheetSubmit()
    await entryRow('docs/笔记.md').waitFor()
    expect(existsSync(join(root, 'docs/笔记.md'))).toBe(true)
    // The favourite followed the rename.
    expect(config().favorites).toEqual(['docs/笔记.md'])

    await menuOf('docs/笔记.md')
    await page.locator('[data-menu-item="move"]').click()
    const sheetTree = page.locator('[data-move-tree]')
    // The sheet's tree opens at the entry's folder, folded; unfold it to pick the sub-folder.
    expect(await sheetTree.locator('[data-tree-node="docs"] > [data-tree-row]').getAttribute('class')).toContain('is-current')
    await sheetTree.locator('[data-tree-node="docs"] > [data-tree-row] [data-tree-chevron]').click()
    await sheetTree.locator('[data-tree-node="docs/草稿"] [data-tree-label]').click()
    expect(await sheetTree.locator('[data-tree-node="docs/草稿"] > [data-tree-row]').getAttribute('class')).toContain('is-current')
    await sheetSubmit()
    await page.waitForFunction(() => !document.querySelector('[data-entry="docs/笔记.md"]'))
    expect(existsSync(join(root, 'docs/草稿/笔记.md'))).toBe(true)
    expect(config().favorites).toEqual(['docs/草稿/笔记.md'])
  })

  it('rename selects a file’s name up to its extension: the name typed keeps it, and the picture stays a picture', async () => {
    await treeLabel('photos').click()
    await current('photos')
    await menuOf('photos/sky.png')
    await page.locator('[data-menu-item="rename"]').click()
    const field = page.locator('[data-workflow-overlay] [data-sheet-input]')
    await expect
      .poll(() => field.evaluate((el: HTMLInputElement) => [el === document.activeElement, el.value.slice(el.selectionStart ?? 0, el.selectionEnd ?? 0)]))
      .toEqual([true, 'sky'])
    await page.keyboard.type('天空-主视觉')
    await sheetSubmit()
    await entryRow('photos/天空-主视觉.png').waitFor()
    expect(existsSync(join(root, 'photos/天空-主视觉.png'))).toBe(true)
    expect(await entryRow('photos/天空-主视觉.png').locator('img').count()).toBe(1)
    // A folder's name is selected whole, a dot in it being no extension.
    await page.locator('[data-crumb=""]').click()
    await current('')
    await menuOf('v1.2')
    await page.locator('[data-menu-item="rename"]').click()
    await expect.poll(() => field.evaluate((el: HTMLInputElement) => [el.selectionStart, el.selectionEnd])).toEqual([0, 4])
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-workflow-overlay]', { state: 'detached' })
    await entryRow('docs').click()
    await current('docs')
  })

  it('deleting a folder above the open one opens the deleted folder’s parent', async () => {
    await entryRow('docs/deep').click()
    await entryRow('docs/deep/er').click()
    await current('docs/deep/er')
    await page.keyboard.press('Control+f')
    await page.locator('[data-search-input]').pressSequentially('deep')
    await page.waitForSelector('[data-library-page][data-results="true"] [data-group="elsewhere"] [data-entry="docs/deep"]')
    await page.locator('[data-group="elsewhere"] [data-entry="docs/deep"]').click({ button: 'right' })
    await page.locator('[data-menu-item="delete"]').click()
    expect(await page.locator('[data-sheet="delete"] .lv-confirm-text p').allInnerTexts()).toEqual(['会从磁盘删除「deep」。', '文件夹里的内容也会一起删掉。'])
    await bothThemeShots(page, 'library-delete', showTheme)
    await sheetSubmit()
    await current('docs')
    expect(existsSync(join(root, 'docs/deep'))).toBe(false)
    expect(await shownEntries()).toEqual(['docs/草稿'])
  })

  it('imports three chosen files but skips the middle one over 50 MiB with a note', async () => {
    writeFileSync(join(picks, 'one.txt'), 'one')
    sparse(join(picks, 'huge.bin'), 50 * MIB + 1)
    writeFileSync(join(picks, 'three.png'), PNG)
    await page.locator('[data-import-chooser]').setInputFiles([join(picks, 'one.txt'), join(picks, 'huge.bin'), join(picks, 'three.png')])
    await page.waitForSelector('[data-status]')
    expect(await page.locator('[data-status] .status-text').innerText()).toBe('「huge.bin」超过 50MB')
    expect(readFileSync(join(root, 'docs/one.txt'), 'utf8')).toBe('one')
    expect(readFileSync(join(root, 'docs/three.png'))).toEqual(PNG)
    expect(existsSync(join(root, 'docs/huge.bin'))).toBe(false)
    await entryRow('docs/three.png').waitFor()
    await page.locator('[data-status-close]').click()
    await page.waitForSelector('[data-status]', { state: 'detached' })
  })

  it('"取消" on the progress line while the first of three 40 MiB files is read stops the import', async () => {
    const names = ['forty-a.bin', 'forty-b.bin', 'forty-c.bin']
    for (const n of names) sparse(join(picks, n), 40 * MIB)
    const before = invocations('library_import')
    // The first file's read waits for its first chunk, so the cancel lands while it runs.
    await page.evaluate(() => window.__library.holdNextRead())
    await page.locator('[data-import-chooser]').setInputFiles(names.map((n) => join(picks, n)))
    await page.waitForFunction(() => window.__library.readHeld())
    const line = page.locator('[data-import-progress]')
    expect(await line.locator('.status-text').innerText()).toBe('正在导入 1 / 3 · forty-a.bin')
    expect(await line.locator('[role="progressbar"]').getAttribute('aria-valuenow')).toBe('0')
    expect(await page.locator('[data-new-folder]').isDisabled()).toBe(true)
    await line.locator('[data-import-cancel]').click()
    await page.waitForSelector('[data-import-progress]', { state: 'detached' })
    await page.waitForSelector('[data-library-page][data-busy="false"]')
    await page.evaluate(() => window.__library.releaseRead())
    expect(names.filter((n) => existsSync(join(root, 'docs', n)))).toEqual([])
    expect(invocations('library_import')).toBe(before)
    expect(await page.locator('[data-status]').count()).toBe(0)
  })

  it('a library entry dropped on a tree row moves there with its favourite mark; a dropped text becomes 文本.txt', async () => {
    await entryRow('docs/three.png').hover()
    await entryRow('docs/three.png').locator('[data-star]').click()
    await expect.poll(() => config().favorites).toContain('docs/three.png')
    // A real drag with the mouse, from the entry to the tree row of photos; on a loaded
    // machine the drag may start late, so the pointer is nudged until the row takes it.
    const row = page.locator('[data-tree-node="photos"] > [data-tree-row]')
    await dragWithMouse(page, entryRow('docs/three.png'), row, {
      grabAt: (box) => ({ x: box.x + 40, y: box.y + box.height / 2 }),
      over: () => row.evaluate((el) => el.classList.contains('is-drop')),
    })
    await expect.poll(() => existsSync(join(root, 'photos/three.png'))).toBe(true)
    expect(existsSync(join(root, 'docs/three.png'))).toBe(false)
    await expect.poll(() => config().favorites).toContain('photos/three.png')
    expect(config().favorites).not.toContain('docs/three.png')

    expect(await page.evaluate(() => window.__library.dropText('[data-main-panel]', '来自别处的一段话'))).toBe(true)
    await entryRow('docs/文本.txt').waitFor()
    expect(readFileSync(join(root, 'docs/文本.txt'), 'utf8')).toBe('来自别处的一段话')

    // A path put on a drop by another application is not trusted.
    await page.evaluate(() => window.__library.dropForeignPayload('[data-main-panel]', { source: 'shelf', kind: 'image', name: 'x', path: '/etc/hostname' }))
    expect(existsSync(join(root, 'docs/hostname'))).toBe(false)

    expect(await dropFiles('[data-tree-node="photos"] > [data-tree-row]', [{ name: 'from-system.txt', text: 'sys' }])).toBe(true)
    await expect.poll(() => existsSync(join(root, 'photos/from-system.txt'))).toBe(true)
  })

  it('a drag of a picture and of a text entry carries the shared payload and its types', async () => {
    await page.locator('[data-crumb=""]').click()
    await current('')
    await page.waitForFunction(() => document.querySelector('[data-entry="readme.txt"]') !== null)
    // The read-ahead of readme.txt has answered once a drag carries its text.
    await expect
      .poll(async () => (await page.evaluate(() => window.__library.dragStart('[data-entry="readme.txt"]'))).data['text/plain'])
      .toBe('读我')
    const text = await page.evaluate(() => window.__library.dragStart('[data-entry="readme.txt"]'))
    expect(JSON.parse(text.data['application/x-lumavesta-media'])).toEqual({
      source: 'library',
      kind: 'text',
      name: 'readme.txt',
      path: join(root, 'readme.txt'),
      mimeType: 'text/plain',
      text: '读我',
    })
    expect(text.data['application/x-lumavesta-kind-text']).toBe('1')

    await treeLabel('photos').click()
    await current('photos')
    const picture = await page.evaluate(() => window.__library.dragStart('[data-entry="photos/sea.png"]'))
    expect(JSON.parse(picture.data['application/x-lumavesta-media'])).toEqual({
      source: 'library',
      kind: 'image',
      name: 'sea.png',
      path: join(root, 'photos/sea.png'),
      mimeType: 'image/png',
    })
    expect(Object.keys(picture.data).sort()).toEqual(['application/x-lumavesta-kind-image', 'application/x-lumavesta-media'])
    await page.locator('[data-crumb=""]').click()
    await current('')
    expect((await page.evaluate(() => window.__library.dragStart('[data-entry="archive.zip"]'))).refused).toBe(true)
  })

  it('shows a file written on disk after a window focus', async () => {
    put('later.md', 'later')
    await page.evaluate(() => window.dispatchEvent(new Event('focus')))
    await entryRow('later.md').waitFor()
  })

  it('looks right in list and grid, in both themes', { timeout: 120_000 }, async () => {
    put('photos/colours.png', Buffer.from(await page.evaluate(() => window.__library.picture(240, 180)), 'base64'))
    writeFileSync(join(app.dataDir, 'appearance.json'), JSON.stringify({ libraryView: 'list' }))
    await page.reload()
    await page.waitForSelector('[data-home]')
    await injectTestBundle(page, 'library-entry.ts', '__library')
    await openLibrary()
    await phase('ready')
    await treeLabel('photos').click()
    await current('photos')
    await bothThemeShots(page, 'library-list')
    await page.locator('[data-view="grid"]').hover()
    await page.locator('[data-tile-card]').waitFor()
    await page.locator('[data-tile="l"]').click()
    await page.waitForSelector('[data-library-items][data-layout="grid"]')
    await expect
      .poll(() => JSON.parse(readFileSync(join(app.dataDir, 'appearance.json'), 'utf8')))
      .toMatchObject({ libraryView: 'grid', libraryTile: 'l' })
    await page.mouse.move(600, 500)
    await bothThemeShots(page, 'library-grid')
    await page.locator('[data-view="list"]').click()
  })

  it('a root deleted on disk names its path as missing', async () => {
    rmSync(root, { recursive: true, force: true })
    await leaveAndOpen()
    await phase('missing')
    expect(await lib().locator('[data-empty-state] h2').innerText()).toBe('素材库位置不存在')
    expect(await lib().locator('[data-empty-state] p').innerText()).toBe(root)
    await shot('library-missing')
  })

  it('a root stored inside the data directory fails to read with its reason, and the bar chooses another', async () => {
    const refused = join(app.dataDir, 'Library')
    mkdirSync(refused, { recursive: true })
    writeFileSync(join(app.dataDir, 'library.json'), JSON.stringify({ version: 1, root: refused, favorites: [] }))
    await leaveAndOpen()
    await phase('error')
    expect(await lib().locator('[data-empty-state] h2').innerText()).toBe('读取失败')
    expect(await lib().locator('[data-empty-state] p').innerText()).toBe('不能把应用数据目录当素材库')
    expect(await page.locator('[data-new-folder]').isDisabled()).toBe(true)
    await bothThemeShots(page, 'library-error')
    mkdirSync(root, { recursive: true })
    await page.locator('[data-root-button]').click()
    await page.locator('#lv-path-prompt').fill(root)
    await page.locator('[data-path-confirm]').click()
    await phase('ready')
    expect(config().root).toBe(root)
  })
})
