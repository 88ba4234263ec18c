// The lending counter as the lab administrator works it, with the keyboard only: codes scanned
// into the one field are handed out and taken back against a student's approved order, the
// verdict of a return given with the keys, a second scan of the same code refused by the
// server, and a scanner's burst of fifty codes handled in order with none lost.
import assert from 'node:assert/strict'
import { afterEach, before, describe, test } from 'node:test'
import { PHONE, stack } from './harness.mjs'

const s = stack()

const FIELD = 'input[data-test="counter-input"]'
const RESULT = '[data-test="counter-result"]'

const noHorizontalScroll = (page) =>
  page.evaluate(() => document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth)

/** Waits until the scan field is empty and holds the focus. */
async function fieldReady(page) {
  await page.waitForFunction((sel) => {
    const input = document.querySelector(sel)
    return input !== null && input.value === '' && document.activeElement === input
  }, FIELD)
}

/** Types a code and Enter wherever the focus is, as a scanner does. */
async function scan(page, code, delay = 0) {
  await page.keyboard.type(code, { delay })
  await page.keyboard.press('Enter')
}

/** Waits for the result line of `code` in the given state; answers its text. */
async function resultOf(page, code, state) {
  const line = page.locator(`${RESULT}[data-state="${state}"]`, { hasText: code })
  await line.waitFor()
  return (await line.textContent()).replace(/\s+/g, ' ').trim()
}

const orderStatus = (page) => page.locator('[data-test="counter-order-status"]')

/** Signs the lab administrator in straight onto the counter and waits for its field. */
async function openCounter(page) {
  await s.signIn(page, 'labadmin', { path: '/borrows/counter' })
  await page.waitForSelector(FIELD)
  await fieldReady(page)
}

describe('借还柜台', () => {
  let pair, burst

  // Two orders of the student, approved by the lab administrator: one of two items of a
  // specimen, one of fifty items of another.
  before(async () => {
    await s.login('labadmin')
    await s.login('student')
    const lab = s.api('labadmin')
    const place = { cabinet: 'K3', layer: '1', cell: '01' }
    const loc = await lab.post('/locations', place).catch(async () => ({
      id: (await lab.get('/locations')).items.find((l) => l.cabinet === 'K3' && l.layer === '1' && l.cell === '01')?.id,
    }))
    assert.ok(loc.id, 'no location K3-1-01')

    async function approvedOrder(name, quantity) {
      const made = await lab.post('/specimens', { name, category: '昆虫', location_id: loc.id, quantity })
      const items = (await lab.get(`/specimens/${made.id}`)).items
      const order = await s.api('student').post('/borrows', { item_ids: items.map((i) => i.id), purpose: '生物课观察' })
      await lab.post(`/borrows/${order.id}/approve`, { result: 'approved', comment: '' })
      return { id: order.id, orderNo: order.order_no, name, codes: items.map((i) => i.code) }
    }
    pair = await approvedOrder('中华虎凤蝶', 2)
    burst = await approvedOrder('菜粉蝶针插标本', 50)
  })

  afterEach(() => s.closeContexts())

  test('hand-out and return of an order, verdicts by key, a repeated scan refused', async () => {
    const page = await s.open()
    await openCounter(page)
    const [first, second] = pair.codes

    // The scanner's second Enter is no second scan.
    await scan(page, first)
    await page.keyboard.press('Enter')
    assert.match(await resultOf(page, first, 'done'), new RegExp(`已借出 ${first} ${pair.name} → 借用单 (${pair.orderNo}|#${pair.id})`))
    await fieldReady(page)
    // Tab takes the focus to a link of the page; the next code's keys still go to the field,
    // its first key included.
    await page.keyboard.press('Tab')
    await page.waitForFunction((sel) => document.activeElement !== document.querySelector(sel), FIELD)
    await scan(page, second)
    await resultOf(page, second, 'done')
    await orderStatus(page).filter({ hasText: '已借出' }).waitFor()
    assert.equal((await page.textContent('[data-test="counter-order-no"]')).trim(), pair.orderNo)

    // Back intact: Enter answers the verdict.
    await scan(page, first)
    await page.locator('[data-test="counter-verdict"]', { hasText: first }).waitFor()
    await page.keyboard.press('Enter')
    assert.match(await resultOf(page, first, 'done'), /已归还（完好）/)

    // Esc at the verdict cancels the scan; scanned again, the return is asked for anew and
    // answered damaged: 2, the amount, Tab, the reason, Enter.
    await scan(page, second)
    await page.locator('[data-test="counter-verdict"]', { hasText: second }).waitFor()
    await page.keyboard.press('Escape')
    assert.match(await resultOf(page, second, 'cancelled'), /已取消/)
    await fieldReady(page)
    await scan(page, second)
    await page.locator('[data-test="counter-verdict"]', { hasText: second }).waitFor()
    await page.keyboard.press('2')
    await page.waitForFunction(() => document.activeElement === document.querySelector('input[data-test="counter-amount"]'))
    await page.keyboard.type('30')
    await page.keyboard.press('Tab')
    await page.keyboard.type('后翅破损')
    await page.keyboard.press('Enter')
    assert.match(await resultOf(page, second, 'done'), /已归还（损坏）.*已生成赔偿 30\.00 元：后翅破损/)
    await orderStatus(page).filter({ hasText: '已归还' }).waitFor()
    await fieldReady(page)

    const owed = (await s.api(page).get('/compensations')).items.filter((c) => c.order_id === pair.id)
    assert.deepEqual(
      owed.map((c) => ({ code: c.code, amount: c.amount, reason: c.reason, person: c.person, status: c.status })),
      [{ code: second, amount: 30, reason: 'damaged', person: '李同学', status: 'pending' }],
    )

    // The same code once more: the server refuses, in its words; the field is ready at once.
    await scan(page, second)
    assert.match(await resultOf(page, second, 'refused'), /这张单当前不能归还/)
    await fieldReady(page)

    const history = await page.$$eval('[data-test="counter-entry"]', (rows) =>
      rows.map((r) => [r.dataset.code, r.dataset.state, r.querySelector('[data-test="counter-entry-outcome"]').textContent.trim()]),
    )
    assert.deepEqual(history, [
      [second, 'refused', '这张单当前不能归还'],
      [second, 'done', '损坏归还 · 赔偿 30.00 元'],
      [second, 'cancelled', '已取消'],
      [first, 'done', '完好归还'],
      [second, 'done', '已借出'],
      [first, 'done', '已借出'],
    ])
    assert.equal(await page.getAttribute('[data-test="counter-entry-order"]', 'href'), `/admin/borrows/${pair.id}`)

    await page.mouse.move(0, 0)
    await page.evaluate(() => document.fonts.ready)
    await s.screenshot(page, 'counter')
    await page.setViewportSize(PHONE)
    await page.locator('[data-test="scan-open"]').waitFor()
    assert.ok(await noHorizontalScroll(page), 'the counter scrolls sideways at 390 px')
    await s.screenshot(page, 'counter-phone')
  })

  test('a scanner’s burst of fifty codes: every one lent, in the scanned order', async () => {
    const page = await s.open({ viewport: { width: 1920, height: 1080 } })
    await openCounter(page)
    // A click elsewhere on the page gives the focus back to the field.
    await page.click('[data-test="counter-result"]')
    await fieldReady(page)
    // Each code arrives whole, then its Enter, 30 ms after the previous one: a scanner at full speed.
    for (const code of burst.codes) {
      await page.keyboard.insertText(code)
      await page.keyboard.press('Enter')
      await new Promise((r) => setTimeout(r, 30))
    }

    await page.waitForFunction(
      (n) => document.querySelectorAll('[data-test="counter-entry"][data-state="done"]').length === n,
      burst.codes.length,
      { timeout: 60_000 },
    )
    const history = await page.$$eval('[data-test="counter-entry"]', (rows) =>
      rows.map((r) => [r.dataset.code, r.querySelector('[data-test="counter-entry-outcome"]').textContent.trim()]),
    )
    assert.deepEqual(history, [...burst.codes].reverse().map((code) => [code, '已借出']))
    await orderStatus(page).filter({ hasText: '已借出' }).waitFor()
    await fieldReady(page)

    await page.mouse.move(0, 0)
    await page.evaluate(() => document.fonts.ready)
    await s.screenshot(page, 'counter-wide')
  })
})
