// The shelf end to end: system-file drops built in the page, a pasted screenshot, real
// HTML5 drags of its cards in chromium (to another stack, and out with and without
// Shift onto a target that reports its copy), "清空", and a disabled shelf, against a
// real `lumavesta serve` whose shelf/ and shelf.json are read from disk.
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { bothThemeShots, centreOf, dragWithMouse, injectTestBundle, setTheme, settledShot, startApp, type RunningApp } from './harness'
import type { FileToDrop } from './shelf-entry'

let app: RunningApp
let page: Page
const MIB = 1024 * 1024

interface StoredItem {
  id: string
  kind: string
  name: string
  path?: string
  text?: string
  width?: number
  height?: number
  duration?: number
  mimeType?: string
}
type Stored = { version: number; slots: { id: string; items: StoredItem[] }[] }

const shelfDir = () => join(app.dataDir, 'shelf')
const shelfFiles = () => (existsSync(shelfDir()) ? readdirSync(shelfDir()).sort() : [])
const stored = (): Stored => JSON.parse(readFileSync(join(app.dataDir, 'shelf.json'), 'utf8')) as Stored
const domIds = (slotId: string) => page.locator(`[data-slot-id="${slotId}"] [data-item-id]`).evaluateAll((els) => els.map((e) => e.getAttribute('data-item-id')).reverse())

/** Waits until shelf.json on disk satisfies `ok` (it is written 300 ms after the last change;
 * a 25 MiB copy before it may take long on a loaded machine). */
async function storedUntil(ok: (s: Stored) => boolean): Promise<Stored> {
  await expect.poll(() => existsSync(join(app.dataDir, 'shelf.json')) && ok(stored()), { timeout: 45_000 }).toBe(true)
  return stored()
}

async function reopen(appearance: Record<string, unknown> = {}): Promise<void> {
  writeFileSync(join(app.dataDir, 'appearance.json'), JSON.stringify(appearance))
  await page.reload()
  await page.waitForSelector('[data-home]')
  await page.waitForSelector('[data-shelf][data-ready="true"]', { state: 'attached' })
  await injectTestBundle(page, 'shelf-entry.ts', '__shelf')
}

/** The pointer at the window's right edge, then over the strip. */
async function bringOut(): Promise<void> {
  await page.mouse.move(1279, 420)
  await page.waitForSelector('[data-shelf][data-expanded="true"]')
  await page.mouse.move(1190, 420)
  // Measured positions hold once the strip has slid in.
  await page.waitForFunction(() => document.querySelector('[data-shelf]')?.getAnimations().length === 0)
}

async function shot(name: string): Promise<void> {
  // The strip slides in over 0.28 s.
  await page.waitForFunction(() => document.querySelector('[data-shelf]')?.getAnimations().length === 0)
  await settledShot(page, name)
}

/** The strip brought out in both themes; the theme button's click takes the pointer away from it. */
const bothThemes = (name: string) =>
  bothThemeShots(page, name, async (p, theme) => {
    await setTheme(p, theme, { underSheet: true })
    await bringOut()
  })

const dropFiles = (toDrop: FileToDrop[], slotId: string) =>
  page.evaluate(([toDrop, slotId]) => window.__shelf.dropFiles(toDrop, slotId), [toDrop, slotId] as const)

const toast = (text: string) => page.getByText(text, { exact: true }).first().waitFor()

beforeAll(async () => {
  app = await startApp({ bypassCSP: true })
  page = app.page
  await page.waitForSelector('[data-home]')
  await reopen({ theme: 'light' })
})

afterAll(async () => {
  await app?.stop()
})

describe('the shelf', () => {
  it('comes out empty at the right edge with its guide', { timeout: 120_000 }, async () => {
    await reopen({ theme: 'light' })
    await bringOut()
    expect(await page.locator('[data-shelf-guide]').innerText()).toBe('可放图、视频、文字\n悬停时 Ctrl+V 也能贴')
    expect(await page.locator('[data-slot-id]').count()).toBe(3)
    await bothThemes('shelf-empty')
  })

  it('takes two dropped pictures, the second on top, copied into shelf/ and measured', async () => {
    await reopen({ theme: 'light' })
    expect(await dropFiles([{ name: 'a.png', type: 'image/png', png: [64, 48] }, { name: 'b.png', type: 'image/png', png: [30, 20] }], 'slot-1')).toBe(true)
    const s = await storedUntil((s) => s.slots[0].items.length === 2)
    const [top, under] = s.slots[0].items
    expect([top.name, under.name]).toEqual(['b.png', 'a.png'])
    expect([top.width, top.height, under.width, under.height]).toEqual([30, 20, 64, 48])
    expect(top.mimeType).toBe('image/png')
    expect(top.id).toMatch(/^shelf-[0-9a-z]+-[0-9a-z]{5}$/)
    expect(shelfFiles()).toEqual([expect.stringMatching(/^[0-9a-z]+-a\.png$/), expect.stringMatching(/^[0-9a-z]+-b\.png$/)])
    expect(top.path).toBe(join(shelfDir(), shelfFiles()[1]))
    expect(await domIds('slot-1')).toEqual([top.id, under.id])
  })

  it('refuses what it cannot take with a toast each, and still adds the rest', async () => {
    const toDrop: FileToDrop[] = [
      { name: 'x.heic', type: '', bytes: 10 },
      { name: 'big.png', type: 'image/png', bytes: 25 * MIB },
      { name: 'clip.mp4', type: 'video/mp4', bytes: 25 * MIB },
      { name: 'huge.mp4', type: 'video/mp4', bytes: 41 * MIB },
      { name: 'empty.txt', type: 'text/plain', text: '  \n ' },
      { name: 'long.txt', type: 'text/plain', text: 'a'.repeat(200_001) },
      { name: 'note.txt', type: 'text/plain', text: '  你好\n  世界  ' },
    ]
    // Each toast lives 3.2 s, and the 25 MiB copy between them may take longer than a
    // wait for one: note every toast as it comes, then check the notes.
    await page.evaluate(() => {
      const seen: string[] = []
      ;(window as unknown as { __toastsSeen: string[] }).__toastsSeen = seen
      new MutationObserver(() => {
        for (const el of document.querySelectorAll('[data-sonner-toast]')) {
          const text = el.textContent?.trim() ?? ''
          if (text !== '' && !seen.includes(text)) seen.push(text)
        }
      }).observe(document.body, { childList: true, subtree: true, characterData: true })
    })
    await dropFiles(toDrop, 'slot-2')
    const refusals = ['不支持「x.heic」', '「big.png」超过 20MB', '「huge.mp4」超过 40MB', '文本太长']
    const toastsSeen = () => page.evaluate(() => (window as unknown as { __toastsSeen: string[] }).__toastsSeen)
    await expect
      .poll(async () => {
        const seen = await toastsSeen()
        return refusals.filter((r) => !seen.some((t) => t.includes(r)))
      }, { timeout: 100_000 })
      .toEqual([])
    const s = await storedUntil((s) => s.slots[1].items.length === 2)
    const [note, clip] = s.slots[1].items
    expect(note).toMatchObject({ kind: 'text', name: 'note.txt', text: '你好\n  世界' })
    expect(note.path).toBeUndefined()
    // Zero bytes are no video: its length is 0, as for any video whose metadata does not load.
    expect(clip).toMatchObject({ kind: 'video', name: 'clip.mp4', mimeType: 'video/mp4', duration: 0 })
    expect(readFileSync(clip.path as string).length).toBe(25 * MIB)
    expect(shelfFiles()).toHaveLength(3)
    expect(await page.locator('[data-slot-id="slot-2"] [data-depth="0"] [data-text]').innerText()).toBe('你好 世界')
  }, 180_000)

  it('pastes a screenshot as 截图.png onto the stack under the pointer', async () => {
    await bringOut()
    const slot3 = await centreOf(page.locator('[data-slot-id="slot-3"]'))
    await page.mouse.move(slot3.x, slot3.y)
    await page.evaluate(() => window.__shelf.paste({ png: [40, 30] }))
    const s = await storedUntil((s) => s.slots[2].items.length === 1)
    expect(s.slots[2].items[0]).toMatchObject({ kind: 'image', name: '截图.png', mimeType: 'image/png', width: 40, height: 30 })
    expect(s.slots[2].items[0].path).toMatch(/\/shelf\/paste-\d+\.png$/)
    await page.evaluate(() => window.__shelf.paste({ text: '   ' }))
    await page.evaluate(() => window.__shelf.paste({ text: ' 一段话 ' }))
    const t = await storedUntil((s) => s.slots[2].items.length === 2)
    expect(t.slots[2].items[0]).toMatchObject({ kind: 'text', name: '文本', text: '一段话' })
  })

  it('a card dragged to another stack moves there on top; onto its own stack nothing changes', async () => {
    await bringOut()
    const before = stored()
    const moving = before.slots[0].items[0]
    await dragWithMouse(page, page.locator('[data-slot-id="slot-1"] [data-depth="0"]'), page.locator('[data-slot-id="slot-1"]'), { expectDrop: false })
    await page.waitForTimeout(500)
    expect(stored().slots.map((s) => s.items.map((it) => it.id))).toEqual(before.slots.map((s) => s.items.map((it) => it.id)))

    await bringOut()
    await dragWithMouse(page, page.locator('[data-slot-id="slot-1"] [data-depth="0"]'), page.locator('[data-slot-id="slot-3"]'))
    const s = await storedUntil((s) => s.slots[2].items[0]?.id === moving.id)
    expect(s.slots[0].items.map((it) => it.id)).toEqual([before.slots[0].items[1].id])
    expect(existsSync(moving.path as string)).toBe(true)
  })

  it('shows the filled stacks', { timeout: 120_000 }, async () => {
    await reopen({ theme: 'light' })
    await bringOut()
    await page.waitForFunction(() => [...document.querySelectorAll<HTMLImageElement>('[data-shelf] img')].every((i) => i.naturalWidth > 0))
    expect(await page.locator('[data-shelf-clear]').innerText()).toBe('清空')
    // the zero-byte video of the second stack lies under its text, on the first
    expect(await page.locator('[data-slot-id="slot-2"] [data-kind="video"] [data-duration]').innerText()).toBe('0:00')
    await bothThemes('shelf-filled')
  })

  it('a text card shows its whole text on hover; a picture opens in the detail sheet', async () => {
    await bringOut()
    await page.hover('[data-slot-id="slot-2"] [data-depth="0"] [data-text]')
    await page.getByRole('tooltip').filter({ hasText: '你好' }).first().waitFor()
    expect(await page.getByRole('tooltip').first().textContent()).toBe('你好\n  世界')

    await page.click('[data-slot-id="slot-1"] [data-depth="0"] button')
    await page.waitForSelector('[data-image-detail]')
    const sheet = page.locator('[data-workflow-overlay]').last()
    expect(await sheet.locator('h2').first().innerText()).toBe('中转站')
    expect(await page.locator('[data-detail-row]').allInnerTexts()).toEqual([expect.stringMatching(/^文件\s+a\.png$/)])
    await page.waitForFunction(() => (document.querySelector('[data-pane-image="shown"] img') as HTMLImageElement | null)?.naturalWidth === 64)
    await shot('shelf-sheet-dark')
    // The strip keeps the focus it took: Escape puts it back first, then closes the sheet.
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-shelf][data-expanded="false"]', { state: 'attached' })
    expect(await page.locator('[data-image-detail]').count()).toBe(1)
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-image-detail]', { state: 'detached' })
  })

  it('a Shift drag onto a target that copies it moves the card out; a plain drag leaves a copy', async () => {
    await reopen({ theme: 'light' })
    await page.evaluate(() => window.__shelf.addReportingTarget())
    // slot-1 holds a.png; slot-3 holds b.png on top.
    const a = stored().slots[0].items[0]
    const b = stored().slots[2].items[0]

    await bringOut()
    await dragWithMouse(page, page.locator('[data-slot-id="slot-3"] [data-depth="0"]'), page.locator('[data-test-target]'))
    await expect.poll(() => page.evaluate(() => window.__shelf.state.copies.length)).toBe(1)
    await page.waitForTimeout(500)
    expect(stored().slots[2].items[0].id).toBe(b.id)
    expect(existsSync(b.path as string)).toBe(true)

    await bringOut()
    await dragWithMouse(page, page.locator('[data-slot-id="slot-1"] [data-depth="0"]'), page.locator('[data-test-target]'), { shift: true })
    await expect.poll(() => page.evaluate(() => window.__shelf.state.copies.length)).toBe(2)
    const s = await storedUntil((s) => s.slots[0].items.length === 0)
    expect(s.slots.flatMap((sl) => sl.items.map((it) => it.id))).not.toContain(a.id)
    await expect.poll(() => existsSync(a.path as string)).toBe(false)
    const copies = await page.evaluate(() => window.__shelf.state.copies)
    expect(copies.map((p) => readFileSync(p).length)).toEqual([readFileSync(b.path as string).length, expect.any(Number)])
    expect(await page.evaluate(() => window.__shelf.state.errors)).toEqual([])
  })

  it('refuses the 21st item of a stack with a toast', async () => {
    const texts = Array.from({ length: 21 }, (_, i) => ({ name: `t${i}.txt`, type: 'text/plain', text: `第 ${i} 段` }))
    const before = stored().slots[0].items.length
    await dropFiles(texts, 'slot-1')
    await toast('这一叠满了（20）')
    const s = await storedUntil((s) => s.slots[0].items.length === 20)
    expect(s.slots[0].items[0].name).toBe(`t${19 - before}.txt`)
  })

  it('"清空" deletes every copy and leaves three empty stacks', async () => {
    await bringOut()
    await page.click('[data-shelf-clear]')
    const s = await storedUntil((s) => s.slots.every((sl) => sl.items.length === 0))
    expect(s.slots.map((sl) => sl.id)).toEqual(['slot-1', 'slot-2', 'slot-3'])
    await expect.poll(() => shelfFiles()).toEqual([])
  })

  it('a disabled shelf neither slides out nor takes a drop', async () => {
    await reopen({ theme: 'light', shelfEnabled: false })
    await page.mouse.move(1279, 420)
    await page.waitForTimeout(400)
    expect(await page.locator('[data-shelf]').isVisible()).toBe(false)
    expect(await page.locator('[data-shelf-hot-edge]').count()).toBe(0)
    const dropped = await page.evaluate(() => window.__shelf.dropAtEdge([{ name: 'late.png', type: 'image/png', png: [8, 8] }]))
    expect(dropped.prevented).toBe(true)
    await page.waitForTimeout(500)
    expect(shelfFiles()).toEqual([])
    expect(stored().slots.every((sl) => sl.items.length === 0)).toBe(true)
  })
})
