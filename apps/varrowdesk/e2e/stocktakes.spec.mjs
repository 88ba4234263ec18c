// Stocktakes: a lab administrator counts a lab of five items by scanning, records a damaged one,
// confirms after reading what will change, and the items take the counted statuses; a super
// administrator without a lab is sent to the lab switcher, and an untitled stocktake gets the
// server's default title. The lab is made for this file, so its snapshot holds exactly the
// seeded items whatever the other spec files of the run made.
import assert from 'node:assert/strict'
import { after, afterEach, before, describe, test } from 'node:test'
import { DESKTOP, PHONE, stack } from './harness.mjs'

const s = stack()

const noHorizontalScroll = (page) =>
  page.evaluate(() => document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth)

const exact = (text) => new RegExp(`^\\s*${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*$`)

/** Signs a user made here in through the form. */
async function signInAs(page, { username, password }, target = '/stocktakes') {
  await page.goto(s.url(`/login?redirect=${encodeURIComponent(target)}`))
  await page.fill('input[name="username"]', username)
  await page.fill('input[name="password"]', password)
  await page.press('input[name="password"]', 'Enter')
  await page.waitForSelector('.layout__header')
}

/** The table row of a code on the stocktake's detail. */
const lineRow = (page, code) => page.locator('[data-test="line-table"] tbody tr', { has: page.locator(`[data-test="line-code"]:text-is("${code}")`) })

const figure = async (page, name) => Number((await page.textContent(`[data-test="progress-${name}"]`)).trim())

async function calm(page) {
  await page.mouse.move(0, DESKTOP.height - 1)
  await page.evaluate(() => document.fonts.ready)
}

/** Today in the server's zone, as the server writes a date. */
const today = () => new Intl.DateTimeFormat('sv-SE', { timeZone: 'Asia/Shanghai' }).format(new Date())

describe('stocktakes', () => {
  const suffix = String(Date.now() % 1_000_000)
  const keeper = { username: `stock${suffix}`, password: 'stockpw2024' }
  const root = { username: `stockroot${suffix}`, password: 'rootpw2024' }
  let lab
  /** The five item codes of the seeded specimen, and their ids. */
  let codes, itemIds
  const SPECIMEN = '中华大蟾蜍浸制标本'

  before(async () => {
    await s.login('admin')
    const admin = s.api('admin')
    const name = '东校区生物实验室'
    lab = { name, id: (await admin.post('/labs', { name, code: `STK${suffix}` })).id }
    const inLab = { 'X-Lab-Id': String(lab.id) }
    await admin.post('/users', { ...keeper, display_name: '库管周老师', role_code: 'lab_admin', lab_id: lab.id, class_name: '' })
    await admin.post('/users', { ...root, display_name: '巡查管理员', role_code: 'super_admin', lab_id: null, class_name: '' })
    const cell = await admin.post('/locations', { cabinet: 'S', layer: '1', cell: '01' }, inLab)
    const made = await admin.post('/specimens', { name: SPECIMEN, category: 'immersed', location_id: cell.id, quantity: 5 }, inLab)
    codes = made.codes
    itemIds = (await admin.get(`/specimens/${made.id}`, inLab)).items.map((i) => i.id)
    // The fifth item is scrapped before the counts: nobody will find it, and it stays scrapped.
    await admin.post(`/specimen-items/${itemIds[4]}/scrap`, {}, inLab)
    // An earlier stocktake of the lab, closed: its rows take the first row ids, so those of the
    // next one differ from the item ids.
    const earlier = await admin.post('/stocktakes', { title: '上学期期末盘点' }, inLab)
    await admin.post(`/stocktakes/${earlier.id}/confirm`, {}, inLab)
  })
  afterEach(() => s.closeContexts())
  // Other spec files expect a valid API session of the administrator.
  after(() => s.login('admin'))

  test('a super administrator is sent to the lab switcher, and an untitled stocktake is named after today', async () => {
    const page = await s.open()
    await signInAs(page, root)
    await page.click('[data-test="create"]')
    await page.waitForFunction(() => document.activeElement?.getAttribute('name') === 'title')
    await page.keyboard.press('Enter')
    const failure = page.locator('[data-test="create-dialog"] [data-test="form-error"]')
    await failure.filter({ hasText: '请先选择实验室' }).waitFor()
    assert.match(await failure.textContent(), /全部实验室.*实验室.*下拉框/)

    await page.keyboard.press('Escape')
    await page.click('[data-test="lab-switcher"]')
    await page.locator('.el-select-dropdown__item:visible', { hasText: exact(lab.name) }).click()
    await page.click('[data-test="create"]')
    await page.waitForFunction(() => document.activeElement?.getAttribute('name') === 'title')
    await page.keyboard.press('Enter')
    await page.waitForURL(/\/stocktakes\/\d+$/)
    await page.waitForSelector(`[data-test="stocktake-title"]:text-is("${today()} 盘点")`)
    assert.equal(await figure(page, 'total'), 5)
  })

  test('a lab administrator counts by scanning, records a damaged item and confirms the changes', async () => {
    const page = await s.open()
    await signInAs(page, keeper)

    // 新建盘点 with a title, typed and sent with the keyboard.
    await page.click('[data-test="create"]')
    await page.waitForFunction(() => document.activeElement?.getAttribute('name') === 'title')
    assert.match(await page.getAttribute('input[data-test="create-title"]', 'placeholder'), /留空.*盘点/)
    await page.keyboard.type('期中标本盘点')
    await page.keyboard.press('Enter')
    await page.waitForURL(/\/stocktakes\/\d+$/)
    const id = Number(new URL(page.url()).pathname.split('/').pop())
    await page.waitForSelector('[data-test="stocktake-title"]:text-is("期中标本盘点")')
    assert.deepEqual([await figure(page, 'counted'), await figure(page, 'total')], [0, 5])
    assert.equal((await lineRow(page, codes[4]).locator('.item-status').textContent()).trim(), '报废')

    // The scan field has the focus; four codes and an unknown one, keyboard only.
    await page.waitForFunction(() => document.activeElement?.matches('input[data-test="count-input"]'))
    for (const code of codes.slice(0, 4)) {
      await page.keyboard.type(code)
      await page.keyboard.press('Enter')
      await page.waitForSelector(`[data-test="count-result"][data-kind="ok"]:first-child:has-text("${code}")`)
    }
    await page.keyboard.type('SP000000000000')
    await page.keyboard.press('Enter')
    const refusal = page.locator('[data-test="count-result"]').first()
    await refusal.filter({ hasText: '该标本不在本次盘点范围内' }).waitFor()
    assert.equal(await refusal.getAttribute('data-kind'), 'refused')
    assert.match(await refusal.textContent(), /SP000000000000/)
    await page.waitForFunction(() => Number(document.querySelector('[data-test="progress-counted"]').textContent) === 4)

    // The second item turns out damaged.
    await lineRow(page, codes[1]).locator('[data-test="line-status"]').click()
    await page.locator('.el-select-dropdown__item:visible', { hasText: exact('损坏') }).click()
    await lineRow(page, codes[1]).locator('[data-test="line-diff"]').waitFor()
    await page.waitForFunction(() => document.querySelector('[data-test="progress-diffs"]').textContent.trim() === '1')
    assert.deepEqual([await figure(page, 'counted'), await figure(page, 'total'), await figure(page, 'diffs')], [4, 5, 1])
    await page.click('[data-test="line-views"] [data-view="diff"]')
    assert.deepEqual(await page.locator('[data-test="line-code"]').allTextContents(), [codes[1]])
    await page.click('[data-test="line-views"] [data-view="all"]')
    await page.locator('[data-test="line-code"]').nth(4).waitFor()

    // What the server holds: found statuses on this stocktake's rows (named by row id).
    const held = await s.api(page).get(`/stocktakes/${id}`)
    assert.deepEqual(
      held.items.map((r) => [r.code, r.actual_status, r.diff]),
      [
        [codes[0], 'in_stock', false],
        [codes[1], 'damaged', true],
        [codes[2], 'in_stock', false],
        [codes[3], 'in_stock', false],
        [codes[4], '', false],
      ],
    )

    await page.locator('input[data-test="count-input"]').focus()
    await calm(page)
    await s.screenshot(page, 'stocktake-detail')
    await page.setViewportSize(PHONE)
    await page.locator('[data-test="line-cards"]').waitFor()
    assert.ok(await noHorizontalScroll(page), 'the detail scrolls sideways on a phone')
    await page.evaluate(() => window.scrollTo(0, 0))
    await s.screenshot(page, 'stocktake-detail-phone')
    await page.setViewportSize(DESKTOP)
    await page.locator('[data-test="line-table"]').waitFor()

    // The summary names the one change and what happens to the uncounted item.
    await page.click('[data-test="confirm"]')
    const summary = page.locator('[data-test="confirm-summary"]')
    await summary.waitFor()
    const changes = page.locator('[data-test="confirm-change"]')
    assert.equal(await changes.count(), 1)
    assert.equal((await changes.locator('[data-test="change-code"]').textContent()).trim(), codes[1])
    assert.deepEqual((await changes.locator('.item-status').allTextContents()).map((t) => t.trim()), ['在库', '损坏'])
    assert.match(await page.textContent('[data-test="confirm-uncounted"]'), /未盘的 1 件.*不会改动/)
    assert.match(await page.textContent('[data-test="confirm-unchanged"]'), /3 件/)
    await calm(page)
    await s.screenshot(page, 'stocktake-confirm')
    await page.click('[data-test="confirm-save"]')
    await page.waitForSelector('[data-test="stocktake-closed"]:has-text("调整了 1 件")')
    await page.waitForSelector('[data-test="stocktake-status"]:has-text("已确认")')
    assert.equal(await page.locator('[data-test="count-input"]').count(), 0)
    assert.equal(await page.locator('[data-test="line-status"]').count(), 0)
    assert.equal(await page.locator('[data-test="confirm"]').count(), 0)

    // The damaged item took its counted status; the others are as they were.
    const items = await s.api(page).get(`/specimen-items?q=${encodeURIComponent(SPECIMEN)}`)
    const statusOf = Object.fromEntries(items.items.map((i) => [i.code, i.status]))
    assert.deepEqual(
      codes.map((c) => statusOf[c]),
      ['in_stock', 'damaged', 'in_stock', 'in_stock', 'scrapped'],
    )

    // The list: newest first, this one confirmed with its one difference.
    await page.goto(s.url('/stocktakes'))
    const first = page.locator('[data-test="stocktake-table"] tbody tr').first()
    await first.filter({ hasText: '期中标本盘点' }).waitFor()
    assert.match(await first.textContent(), /已确认/)
    assert.equal((await first.locator('[data-test="stocktake-diffs"]').textContent()).trim(), '1 件')
    const titles = await page.locator('[data-test="stocktake-title"]').allTextContents()
    assert.ok(titles.indexOf('期中标本盘点') < titles.indexOf('上学期期末盘点'), titles.join(', '))
    await calm(page)
    await s.screenshot(page, 'stocktakes')
  })
})
