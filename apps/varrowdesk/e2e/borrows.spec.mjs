// Borrow orders in the console: a student fills a basket by typed codes (repeats and items that
// are not in stock refused), applies and cannot decide; a lab administrator finds the order in
// the list and approves it, and rejects another, whose items go back in stock.
import assert from 'node:assert/strict'
import { after, afterEach, before, describe, test } from 'node:test'
import { PHONE, stack } from './harness.mjs'

const s = stack()

const noHorizontalScroll = (page) =>
  page.evaluate(() => document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth)

const codeField = (page) => page.locator('input[data-test="basket-code"]')
const notice = (page) => page.locator('[data-test="basket-notice"]')

/** Types a code into the basket's field and presses Enter; waits until the lookup is done. */
async function enterCode(page, code) {
  await codeField(page).fill(code)
  await codeField(page).press('Enter')
  await page.waitForFunction(() => !document.querySelector('.apply__notice--busy'))
}

/** The codes in the basket, in order. */
const basketCodes = (page) =>
  page.$$eval('[data-test="basket"] [data-test="basket-line-code"]', (els) => els.map((e) => e.textContent.trim()))

/** The detail's line codes, in order. */
const lineCodes = (page) =>
  page.$$eval('[data-test="order-lines"] [data-test="line-code"]', (els) => els.map((e) => e.textContent.trim()))

/** Waits until the detail's status tag reads `label`. */
const statusIs = (page, label) =>
  page.waitForFunction((want) => document.querySelector('[data-test="order-status"]')?.textContent.trim() === want, label)

async function fontsReady(page) {
  await page.evaluate(() => document.fonts.ready)
  await page.mouse.move(0, 0)
}

/** Decides the open order through the dialog, the comment sent with Enter. */
async function decide(page, button, comment) {
  await page.click(`[data-test="${button}"]`)
  const field = page.locator('[data-test="approval-dialog"] textarea')
  await field.waitFor()
  // The comment field has the focus once the dialog has opened.
  await page.waitForFunction(() => document.activeElement?.matches('[data-test="approval-dialog"] textarea'))
  await page.keyboard.type(comment)
  await page.keyboard.press('Enter')
}

describe('borrow orders', () => {
  /** Five items of one specimen: two to borrow, one reserved by the teacher, one to reject, one taken while in a basket. */
  let codes, itemIds

  before(async () => {
    // Fresh API sessions: a browser sign-in of an earlier spec ended the cached ones.
    await s.login('labadmin')
    await s.login('teacher')
    const lab = s.api('labadmin')
    const place = { cabinet: 'J', layer: '3', cell: '05' }
    const loc = await lab.post('/locations', place).catch(async () => ({
      id: (await lab.get('/locations')).items.find((l) => l.cabinet === 'J' && l.layer === '3' && l.cell === '05')?.id,
    }))
    assert.ok(loc.id, 'no location J-3-05')
    const made = await lab.post('/specimens', { name: '鲫鱼浸制标本', category: 'immersed', collect_place: '学校池塘', location_id: loc.id, quantity: 5 })
    codes = made.codes
    itemIds = (await lab.get(`/specimens/${made.id}`)).items.map((i) => i.id)
    await s.api('teacher').post('/borrows', { item_ids: [itemIds[2]], purpose: '教研组备课' })
  })
  afterEach(() => s.closeContexts())
  // The browser sign-ins replaced the lab administrator's API session: leave a valid one.
  after(() => s.login('labadmin'))

  test('a student scans two items into an order; the lab administrator approves it from the list', async () => {
    const page = await s.open()
    await s.signIn(page, 'student')
    await page.goto(s.url('/borrows'))
    await page.click('[data-test="to-apply"]')
    await page.waitForSelector('[data-test="apply-form"]')
    // The code field has the focus as the page opens, ready for a scanner.
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-test') === 'basket-code')

    for (const [i, code] of [codes[0], codes[1]].entries()) {
      await enterCode(page, code)
      await page.waitForSelector(`[data-test="basket-notice"]:has-text("已加入 ${code}")`)
      assert.equal((await basketCodes(page)).length, i + 1)
      // The field is emptied and keeps the focus, ready for the next code.
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-test')), 'basket-code')
      assert.equal(await codeField(page).inputValue(), '')
    }
    await enterCode(page, codes[0])
    assert.equal((await notice(page).textContent()).trim(), '同一件标本不能重复选择')
    await enterCode(page, codes[2])
    assert.match(await notice(page).textContent(), new RegExp(`${codes[2]} 当前已预约`))
    assert.deepEqual(await basketCodes(page), [codes[0], codes[1]])

    // The in-stock list adds too; this item is taken by someone else before the order is sent.
    await page.fill('input[data-test="stock-q"]', codes[4])
    await page.press('input[data-test="stock-q"]', 'Enter')
    await page.locator('[data-test="stock-row"]', { hasText: codes[4] }).locator('[data-test="stock-add"]').click()
    await page.waitForFunction((n) => document.querySelectorAll('[data-test="basket"] [data-test="basket-line-code"]').length === n, 3)
    await s.api('teacher').post('/borrows', { item_ids: [itemIds[4]], purpose: '先借走' })

    // What the route would refuse is said before sending, and the basket stays.
    await page.click('[data-test="apply-submit"]')
    await page.waitForSelector('[data-test="apply-error"]:has-text("请填写借用用途")')
    await page.fill('input[data-test="apply-purpose"]', '高一(1)班生物课观察鱼类形态')
    await fontsReady(page)
    await s.screenshot(page, 'borrow-apply')
    await page.setViewportSize(PHONE)
    await page.waitForSelector('ul[data-test="basket"]')
    assert.ok(await noHorizontalScroll(page), 'the apply page scrolls sideways on a phone')
    await fontsReady(page)
    await s.screenshot(page, 'borrow-apply-phone')
    await page.setViewportSize({ width: 1440, height: 900 })

    // The server's refusal is shown in its words, on the line it names; nothing is lost.
    await page.click('[data-test="apply-submit"]')
    await page.waitForSelector(`[data-test="apply-error-line"]:text-is("${codes[4]} 当前不可借用")`)
    assert.deepEqual(await basketCodes(page), [codes[0], codes[1], codes[4]])
    assert.equal(await page.inputValue('input[data-test="apply-purpose"]'), '高一(1)班生物课观察鱼类形态')
    assert.equal(await page.locator('[data-test="basket"] .line--refused').count(), 1)
    await page.locator('[data-test="basket-remove"]').nth(2).click()
    await page.waitForSelector('[data-test="apply-error"]', { state: 'detached' })

    await page.click('[data-test="apply-submit"]')
    await page.waitForURL(/\/borrows\/\d+$/)
    await statusIs(page, '待审批')
    assert.deepEqual(await lineCodes(page), [codes[0], codes[1]])
    const orderNo = (await page.textContent('[data-test="order-no"]')).trim()
    assert.match(orderNo, /^BR\d{17}$/)
    // The student may try to decide, and is told the server's answer.
    await decide(page, 'approve', '')
    await page.waitForSelector('[data-test="approval-dialog"] [data-test="dialog-error"]:has-text("没有权限")')

    const admin = await s.open()
    await s.signIn(admin, 'labadmin')
    await admin.goto(s.url('/borrows'))
    const row = admin.locator(`[data-test="borrow-row"][data-order="${orderNo}"]`)
    await row.waitFor()
    assert.match(await admin.textContent('[data-test="borrow-limit"]'), /最多显示最新的 200 条/)
    await fontsReady(admin)
    await s.screenshot(admin, 'borrows')
    await row.click()
    await statusIs(admin, '待审批')
    await decide(admin, 'approve', '按时归还，注意轻拿轻放')
    await statusIs(admin, '已通过')
    const approval = admin.locator('[data-test="approval"]')
    await approval.waitFor()
    assert.equal((await approval.locator('[data-test="approval-result"]').textContent()).trim(), '通过')
    assert.equal((await approval.locator('[data-test="approval-approver"]').textContent()).trim(), '实验室管理员')
    assert.equal((await approval.locator('[data-test="approval-comment"]').textContent()).trim(), '按时归还，注意轻拿轻放')
    assert.equal(await admin.locator('[data-test="approve"]').count(), 0)
    await admin.waitForSelector('[data-test="to-counter"]')
    await admin.waitForSelector('[data-test="timeline"] [data-kind="approved"]')
    // The picture shows the page itself: the comment dialog's veil faded and its notice gone.
    await admin.waitForFunction(() =>
      [...document.querySelectorAll('.el-overlay')].every((o) => getComputedStyle(o).display === 'none') && !document.querySelector('.el-message'),
    )
    await fontsReady(admin)
    await s.screenshot(admin, 'borrow-detail')
    await admin.setViewportSize(PHONE)
    await admin.waitForSelector('ul[data-test="order-lines"]')
    assert.ok(await noHorizontalScroll(admin), 'the detail scrolls sideways on a phone')
    // The phone's picture without the success message over its header.
    await admin.waitForSelector('.el-message', { state: 'detached' })
    await fontsReady(admin)
    await s.screenshot(admin, 'borrow-detail-phone')
  })

  test('a lab administrator rejects a pending order and its item is in stock again', async () => {
    const order = await s.api('teacher').post('/borrows', { item_ids: [itemIds[3]], purpose: '课外兴趣小组' })
    const page = await s.open()
    await s.signIn(page, 'labadmin')
    // The pending tab lists the order, and only pending ones.
    await page.goto(s.url('/borrows?status=pending'))
    const row = page.locator(`[data-test="borrow-row"][data-order="${order.order_no}"]`)
    await row.waitFor()
    const shown = await page.$$eval('[data-test="borrow-table"] .borrow-status', (tags) => tags.map((t) => t.dataset.status))
    assert.ok(shown.length > 0 && shown.every((st) => st === 'pending'), `statuses under 待审批: ${shown}`)
    await row.click()
    await statusIs(page, '待审批')

    await decide(page, 'reject', '标本需要先修复')
    await statusIs(page, '已驳回')
    assert.equal((await page.locator('[data-test="approval-result"]').textContent()).trim(), '驳回')
    assert.equal(await page.locator('[data-test="to-counter"]').count(), 0)
    await page.waitForSelector('[data-test="order-lines"] .item-status[data-status="in_stock"]')
    const items = (await s.api(page).get(`/specimen-items?q=${codes[3]}`)).items
    assert.deepEqual(items.map((i) => [i.code, i.status]), [[codes[3], 'in_stock']])
  })
})
