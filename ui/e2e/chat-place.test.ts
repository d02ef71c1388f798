// The chat page keeps its place while another page is shown: the frame puts the page
// aside and brings it back with its boxes at the top, and no scroll event says so.
// The real serve door and chromium, on a data directory of many long chats.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { bothThemeShots, startApp, type RunningApp } from './harness'

const CHATS = 80
const MESSAGES = 40

let app: RunningApp
let dataDir: string

function seed(dir: string): void {
  mkdirSync(join(dir, 'chats'), { recursive: true })
  const items = []
  for (let c = 0; c < CHATS; c++) {
    const id = `chat-${String(c).padStart(3, '0')}`
    const messages = Array.from({ length: MESSAGES }, (_v, m) => ({
      id: `${id}-m${m}`,
      role: m % 2 === 0 ? 'user' : 'assistant',
      text: m % 2 === 0 ? `第 ${m} 个问题（对话 ${c}）` : `第 ${m} 条回答，分两段说。\n\n先说结论，再说理由，最后给一个例子。（对话 ${c}）`,
    }))
    writeFileSync(join(dir, 'chats', `${id}.json`), JSON.stringify({ version: 1, id, title: `第 ${c} 段对话`, createdAt: 1000 + c, messages }))
    items.unshift({ id, title: `第 ${c} 段对话`, createdAt: 1000 + c })
  }
  writeFileSync(join(dir, 'chats', 'index.json'), JSON.stringify({ version: 1, currentId: items[0].id, items }))
}

beforeAll(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'lv-e2e-chat-place-'))
  seed(dataDir)
  app = await startApp({ dataDir, viewport: { width: 1920, height: 1080 } })
  await app.page.waitForSelector('[data-home]')
})

afterAll(async () => {
  await app?.stop()
  if (dataDir) rmSync(dataDir, { recursive: true, force: true })
})

/** What the list box and the chat box show, from their scroll positions and the rows drawn. */
function place(page: Page) {
  return page.evaluate(() => {
    const rows = document.querySelector<HTMLElement>('[data-chat-rows]')!
    const chat = document.querySelector<HTMLElement>('[data-chat-scroll]')!
    const box = rows.getBoundingClientRect()
    const shownRows = [...rows.querySelectorAll('[data-chat-item]')].filter((r) => {
      const b = r.getBoundingClientRect()
      return b.bottom > box.top && b.top < box.bottom
    })
    const view = chat.getBoundingClientRect()
    const messages = [...chat.querySelectorAll('[data-chat-message]')]
    const inView = messages.filter((m) => {
      const b = m.getBoundingClientRect()
      return b.bottom > view.top && b.top < view.bottom
    })
    const button = document.querySelector('[data-chat-list] [data-chat-new]')!.getBoundingClientRect()
    return {
      listTop: rows.scrollTop,
      // A box tall enough to show rows shows some: a blank list shows none.
      rowsShown: shownRows.length,
      firstRow: shownRows[0]?.textContent?.trim() ?? '',
      chatTop: chat.scrollTop,
      chatFromEnd: chat.scrollHeight - chat.scrollTop - chat.clientHeight,
      lastShown: inView.at(-1)?.textContent?.trim().slice(0, 40) ?? '',
      buttonInView: button.top >= box.top - 60 && button.bottom <= box.top,
    }
  })
}

async function awayAndBack(page: Page): Promise<void> {
  await page.click('nav[data-sidebar] button[data-page="history"]')
  await page.waitForSelector('[data-history-page]')
  await page.click('nav[data-sidebar] button[data-page="chat"]')
  await page.waitForSelector('[data-chat-page]')
  // Two frames: whatever the page does on coming back is drawn.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
}

describe('the chat page, shown again after another page', () => {
  it('shows the list rows and the chat where they were scrolled to, the new-chat button in view', async () => {
    const { page } = app
    await page.click('nav[data-sidebar] button[data-page="chat"]')
    await page.waitForSelector('[data-chat-page][data-loaded] [data-chat-message]')
    // The chat opens at its end once its answers are drawn.
    await expect.poll(async () => (await place(page)).chatFromEnd).toBeLessThan(2)

    // The list scrolled well down: its rows there drawn, the button still above them.
    await page.locator('[data-chat-rows]').evaluate((el) => (el.scrollTop = 1500))
    await page.waitForFunction(() => document.querySelector('[data-chat-rows] [data-chat-item]')?.getBoundingClientRect().top !== undefined)
    await expect.poll(async () => (await place(page)).firstRow).toMatch(/第 \d+ 段对话/)
    const before = await place(page)
    expect(before.listTop).toBe(1500)
    expect(before.rowsShown).toBeGreaterThan(5)
    expect(before.buttonInView).toBe(true)
    expect(before.chatFromEnd).toBeLessThan(2)
    await bothThemeShots(page, 'chat-list-scrolled')

    await awayAndBack(page)
    const atEnd = await place(page)
    expect(atEnd).toMatchObject({ listTop: 1500, rowsShown: before.rowsShown, firstRow: before.firstRow, buttonInView: true })
    expect(atEnd.chatFromEnd).toBeLessThan(2)
    expect(atEnd.lastShown).toBe(before.lastShown)

    // Read further up the chat: earlier turns are mounted above, and the one read stays put.
    const read = await page.locator('[data-chat-scroll]').evaluate((el) => {
      el.scrollTop = Math.round(el.clientHeight * 0.3)
      const view = el.getBoundingClientRect()
      const m = [...el.querySelectorAll('[data-chat-message]')].find((n) => n.getBoundingClientRect().bottom > view.top)!
      return { text: m.textContent!.trim(), at: Math.round(m.getBoundingClientRect().top - view.top), mounted: el.querySelectorAll('[data-chat-message]').length }
    })
    await expect.poll(() => page.locator('[data-chat-message]').count()).toBeGreaterThan(read.mounted)
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
    const stayed = await page.locator('[data-chat-scroll]').evaluate((el, text) => {
      const m = [...el.querySelectorAll('[data-chat-message]')].find((n) => n.textContent!.trim() === text)!
      return Math.round(m.getBoundingClientRect().top - el.getBoundingClientRect().top)
    }, read.text)
    expect(Math.abs(stayed - read.at)).toBeLessThan(3)
    const reading = await place(page)
    expect(reading.chatFromEnd).toBeGreaterThan(100)
    await awayAndBack(page)
    const back = await place(page)
    expect(back.chatTop).toBe(reading.chatTop)
    expect(back.lastShown).toBe(reading.lastShown)
    expect(back.listTop).toBe(1500)
  })
})
