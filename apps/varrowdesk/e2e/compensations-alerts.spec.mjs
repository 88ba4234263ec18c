// 赔偿记录, 提醒 and the workbench: a damaged return's compensation seen by the student who owes
// it and settled by the lab administrator; an order past its due time turned overdue by the
// server's sweep, its alert on 提醒 and counted by the side menu's badge until 提醒 is opened,
// and the workbench's counters, the student's own open orders, at desktop and phone width.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { after, afterEach, before, describe, test } from 'node:test'
import { PHONE, freePort, repoRoot, stack } from './harness.mjs'

const s = stack()
const lab = s.api('labadmin')

const noHorizontalScroll = (page) =>
  page.evaluate(() => document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth)

/** For a screenshot: the pointer out of the way, fonts loaded, no transition still running. */
async function settled(page) {
  await page.mouse.move(0, 0)
  await page.evaluate(() => document.fonts.ready)
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity),
  )
}

/** A local date-time `days` away from now at hour:00, as the server reads it. */
function localTime(days, hour) {
  const d = new Date()
  d.setDate(d.getDate() + days)
  const pad = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(hour)}:00`
}

/** Asks fn until it answers something truthy, for at most `ms`. */
async function until(fn, ms, what) {
  const deadline = Date.now() + ms
  for (;;) {
    const value = await fn()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 200))
  }
}


/**
 * The overdue sweep makes one pass when a server starts and then one every few minutes, too
 * rarely for a test. A second server started on the run's database makes that first pass
 * (the same code a restart runs) and is stopped once the order has turned.
 */
async function withRestartedServer(run) {
  const bin = process.env.VARROWDESK_SERVER || path.join(repoRoot, 'build/dev/bin/server')
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'varrowdesk-sweep-'))
  const port = await freePort()
  const child = spawn(bin, [], {
    env: {
      PATH: process.env.PATH,
      TZ: process.env.TZ || 'Asia/Shanghai',
      DATABASE_URL: s.pgURL,
      REDIS_ADDR: s.redisAddr,
      HTTP_ADDR: `127.0.0.1:${port}`,
      DATA_DIR: path.join(tmp, 'data'),
      JWT_SECRET: `console-e2e-sweep-${process.pid}-0123456789abcdef0123456789`,
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '',
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  let log = ''
  child.stderr.on('data', (chunk) => (log += chunk))
  const exited = new Promise((r) => child.once('exit', r))
  try {
    return await run()
  } catch (e) {
    e.message += `\nsecond server's log:\n${log.slice(-2000)}`
    throw e
  } finally {
    if (child.exitCode === null) child.kill('SIGTERM')
    await exited
    rmSync(tmp, { recursive: true, force: true })
  }
}

/** Seeds the student's order of `items`, approved and handed out; answers {id, order_no}. */
async function lentOrder(items, times = {}) {
  const order = await s.api('student').post('/borrows', { item_ids: items.map((i) => i.id), purpose: '课堂观察', ...times })
  await lab.post(`/borrows/${order.id}/approve`, { result: 'approved', comment: '' })
  for (const { code } of items) await lab.post(`/borrows/${order.id}/lend`, { code })
  return order
}

/** The compensation row of the item with `code` on the page (table or cards). */
const compRow = (page, code) => page.locator('[data-test="comp-row"], .el-table__row', { hasText: code })

describe('compensations, alerts and the workbench', () => {
  /** Three items of one specimen: two come back damaged and missing, one stays out too long. */
  let items

  before(async () => {
    // Fresh API sessions: a browser sign-in of an earlier spec ended the cached ones.
    await s.login('labadmin')
    await s.login('student')
    const place = { cabinet: 'K', layer: '1', cell: '03' }
    const loc = await lab.post('/locations', place).catch(async () => ({
      id: (await lab.get('/locations')).items.find((l) => l.cabinet === 'K' && l.layer === '1' && l.cell === '03')?.id,
    }))
    assert.ok(loc.id, 'no location K-1-03')
    const made = await lab.post('/specimens', { name: '东亚飞蝗针插标本', category: '昆虫', location_id: loc.id, quantity: 3 })
    const detail = await lab.get(`/specimens/${made.id}`)
    items = detail.items.map((i) => ({ id: i.id, code: i.code }))
  })

  afterEach(() => s.closeContexts())
  // The browser sign-ins replaced the API sessions: leave valid ones for the specs after.
  after(async () => {
    await s.login('labadmin')
    await s.login('student')
  })

  test('a damaged return: the student sees what is owed, the lab administrator settles it', async () => {
    const [damaged, missing] = items
    const order = await lentOrder([damaged, missing])
    await lab.post(`/borrows/${order.id}/return`, { code: damaged.code, result: 'damaged', amount: 25, remark: '触角折断' })
    await lab.post(`/borrows/${order.id}/return`, { code: missing.code, result: 'missing', amount: 60 })

    const student = await s.open()
    await s.signIn(student, 'student')
    await student.goto(s.url('/compensations'))
    await student.waitForSelector('[data-test="comp-own"]:has-text("仅显示与你相关的赔偿")')
    const mine = compRow(student, damaged.code)
    await mine.waitFor()
    assert.equal((await mine.locator('[data-test="comp-amount"]').textContent()).trim(), '¥25.00')
    assert.equal((await mine.locator('[data-test="comp-status-tag"]').textContent()).trim(), '待处理')
    assert.equal(await mine.locator('[data-test="comp-order"]').getAttribute('href'), `/admin/borrows/${order.id}`)
    assert.match(await mine.textContent(), /损坏/)
    assert.match(await mine.textContent(), /触角折断/)
    assert.match(await compRow(student, missing.code).textContent(), /缺失[\s\S]*¥60\.00|¥60\.00[\s\S]*缺失/)

    // The student may not settle it: the dialog shows the server's refusal and keeps the form.
    const compId = (await s.api(student).get('/compensations')).items.find((c) => c.code === damaged.code).id
    const refusal = await s.api(student).post(`/compensations/${compId}/resolve`, { status: 'paid', amount: 25 }).catch((e) => e)
    assert.equal(refusal.status, 403)
    await mine.locator('[data-test="comp-resolve"]').click()
    await student.locator('[data-test="resolve-dialog"] input[data-test="resolve-remark"]').fill('我已付款')
    await student.click('[data-test="resolve-dialog"] [data-test="dialog-save"]')
    await student.waitForSelector(`[data-test="dialog-error"]:has-text("${refusal.body.error}")`)
    assert.equal(await student.inputValue('[data-test="resolve-dialog"] input[data-test="resolve-remark"]'), '我已付款')

    // The lab administrator marks it paid from the pending list; it leaves that list.
    const admin = await s.open()
    await s.signIn(admin, 'labadmin')
    await admin.goto(s.url('/compensations?status=pending'))
    const pending = compRow(admin, damaged.code)
    await pending.waitFor()
    await pending.locator('[data-test="comp-resolve"]').click()
    const dialog = admin.locator('[data-test="resolve-dialog"]')
    await dialog.locator('input[data-test="resolve-amount"]').waitFor()
    assert.equal(await dialog.locator('input[data-test="resolve-amount"]').inputValue(), '25.00')
    await dialog.locator('[data-test="resolve-status"] [data-value="paid"]').click()
    await dialog.locator('input[data-test="resolve-remark"]').fill('已现场赔付')
    await dialog.locator('input[data-test="resolve-remark"]').press('Enter')
    await dialog.waitFor({ state: 'hidden' })
    await pending.waitFor({ state: 'detached' })
    await compRow(admin, missing.code).waitFor()

    await admin.locator('[data-test="comp-status"] [data-value="paid"]').click()
    await admin.waitForURL(/\/compensations\?status=paid$/)
    const paid = compRow(admin, damaged.code)
    await paid.waitFor()
    assert.equal((await paid.locator('[data-test="comp-status-tag"]').textContent()).trim(), '已赔偿')
    assert.match(await paid.textContent(), /已现场赔付/)
    assert.equal((await paid.locator('[data-test="comp-amount"]').textContent()).trim(), '¥25.00')
    await admin.locator('[data-test="comp-status"] [data-value=""]').click()
    await admin.waitForURL(/\/compensations$/)
    await compRow(admin, missing.code).locator('[data-test="comp-status-tag"]:has-text("待处理")').waitFor()
    await settled(admin)
    await s.screenshot(admin, 'compensations')

    // The student's list says so too, at phone width as well.
    await student.setViewportSize(PHONE)
    await student.goto(s.url('/compensations'))
    await student.locator('[data-test="comp-cards"]').waitFor()
    await compRow(student, damaged.code).locator('[data-test="comp-status-tag"]:has-text("已赔偿")').waitFor()
    assert.ok(await noHorizontalScroll(student), 'the compensation cards scroll sideways at 390 px')
    await settled(student)
    await s.screenshot(student, 'compensations-phone')
  })

  test('an order past its due time: overdue alert, menu badge until 提醒 is opened, workbench counters', async () => {
    // Borrowed yesterday morning, due yesterday evening: the route takes past times.
    // The browser sign-ins of the test before ended these API sessions.
    await s.login('labadmin')
    await s.login('student')
    const order = await lentOrder([items[2]], { borrow_time: localTime(-1, 8), expect_return_time: localTime(-1, 18) })
    await withRestartedServer(() =>
      until(async () => (await lab.get(`/borrows/${order.id}`)).status === 'overdue', 60_000, 'the sweep to mark the order overdue'),
    )

    const page = await s.open()
    await s.signIn(page, 'student')
    const api = s.api(page)
    const [alerts, counts] = await Promise.all([api.get('/alerts'), api.get('/dashboard')])
    const alert = alerts.items.find((a) => a.ref_id === order.id)
    assert.ok(alert, 'no alert for the order')
    assert.equal(alert.message, `借用单 ${order.order_no} 已逾期`)

    // Workbench: the overdue counter and the student's own order, red.
    const overdueCard = page.locator('[data-test="counter"][data-counter="overdue"]')
    await overdueCard.locator('[data-test="counter-value"]', { hasText: String(counts.overdue) }).waitFor()
    assert.ok(counts.overdue >= 1)
    assert.equal(await overdueCard.getAttribute('href'), '/admin/borrows?status=overdue')
    const mine = page.locator(`[data-test="open-order"][href="/admin/borrows/${order.id}"]`)
    await mine.waitFor()
    assert.equal(await mine.getAttribute('data-late'), 'true')
    await page.locator('[data-test="latest-alerts"] [data-test="alert-message"]', { hasText: order.order_no }).waitFor()
    assert.match(await page.textContent('[data-test="greeting"]'), /李同学/)
    assert.match(await page.textContent('[data-test="greeting"]'), /生物标本室/)

    // Never opened 提醒 in this browser: every alert the student may see is new.
    await page.locator('.el-sub-menu__title', { hasText: '借阅管理' }).click()
    const badge = page.locator('.el-menu-item:has-text("提醒") [data-test="alert-badge"]')
    await badge.locator('sup', { hasText: new RegExp(`^\\s*${alerts.items.length}\\s*$`) }).waitFor()
    await settled(page)
    await s.screenshot(page, 'dashboard-student')

    await page.locator('.el-menu-item', { hasText: '提醒' }).click()
    await page.waitForURL(/\/admin\/alerts$/)
    const row = page.locator(`[data-test="alert-row"][data-alert-id="${alert.id}"]`)
    await row.waitFor()
    assert.equal((await row.locator('[data-test="alert-message"]').textContent()).trim(), alert.message)
    assert.equal(await row.locator('[data-test="alert-order"]').getAttribute('href'), `/admin/borrows/${order.id}`)
    await page.waitForSelector('[data-test="alert-limit"]:has-text("最多显示 200 条")')
    await badge.waitFor({ state: 'detached' })
    await settled(page)
    await s.screenshot(page, 'alerts')

    // Seen stays seen: back on the workbench the badge does not return.
    await page.locator('.el-menu-item', { hasText: '工作台' }).click()
    await page.locator('[data-test="latest-alerts"] [data-test="alert-row"]').first().waitFor()
    assert.equal(await page.locator('[data-test="alert-badge"]').count(), 0)
    await page.locator(`[data-test="latest-alerts"] [data-test="alert-order"][href="/admin/borrows/${order.id}"]`).click()
    await page.waitForURL(new RegExp(`/admin/borrows/${order.id}$`))

    // The student's workbench on a phone.
    const phone = page
    await phone.setViewportSize(PHONE)
    await phone.goto(s.url('/'))
    await phone.locator(`[data-test="open-order"][href="/admin/borrows/${order.id}"]`).waitFor()
    await phone.locator('[data-test="latest-alerts"] [data-test="alert-row"]').first().waitFor()
    assert.ok(await noHorizontalScroll(phone), 'the workbench scrolls sideways at 390 px')
    await settled(phone)
    await s.screenshot(phone, 'dashboard-phone')

    // The lab administrator's workbench counts the lab's overdue orders.
    const admin = await s.open()
    await s.signIn(admin, 'labadmin')
    const labCounts = await s.api(admin).get('/dashboard')
    assert.ok(labCounts.overdue >= 1)
    const labOverdue = admin.locator('[data-test="counter"][data-counter="overdue"]')
    await labOverdue.locator('[data-test="counter-value"]', { hasText: String(labCounts.overdue) }).waitFor()
    await labOverdue.click()
    await admin.waitForURL(/\/admin\/borrows\?status=overdue$/)
    await admin.goBack()
    await admin.locator('[data-test="latest-alerts"] [data-test="alert-message"]', { hasText: order.order_no }).waitFor()
    await settled(admin)
    await s.screenshot(admin, 'dashboard')
  })
})
