// 统计分析 as a lab administrator: the charts drawn and their tables over a small known set of
// orders (two applicants of two classes in March 2021, one order returned with a damaged item),
// each CSV kind downloaded byte for byte with its byte-order mark, a class narrowing the
// figures and the export alike, a date the server refuses, and the phone width.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { after, afterEach, before, describe, test } from 'node:test'
import { apiClient, PHONE, stack } from './harness.mjs'

const s = stack()

const BOM = Buffer.from([0xef, 0xbb, 0xbf])
const RANGE = 'from=2021-03-01&to=2021-03-31'
const SPECIMEN = '统计用家鸽骨骼'
// The run's database is fresh, and these names are this file's own.
const APPLICANTS = [
  { username: 'stats_zhao', display_name: '赵统计', class_name: '高二（3）班' },
  { username: 'stats_qian', display_name: '钱统计', class_name: '高二（5）班' },
]
const PASSWORD = 'statspw2024'

const noHorizontalScroll = (page) =>
  page.evaluate(() => document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth)

/** Waits for the three charts to report their data drawn; answers the painted pixels of each canvas. */
async function chartsDrawn(page, count = 3) {
  await page.waitForFunction((n) => document.querySelectorAll('[data-test="stats-chart"][data-drawn="true"]').length === n, count)
  return page.$$eval('[data-test="stats-chart"] canvas', (canvases) =>
    canvases.map((c) => {
      const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height)
      let painted = 0
      for (let i = 3; i < data.length; i += 4) if (data[i] > 0) painted++
      return painted
    }),
  )
}

/** A table's body rows as arrays of cell texts. */
const tableRows = (page, name) =>
  page.$$eval(`[data-test="${name}"] .el-table__body-wrapper tbody tr`, (trs) =>
    trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())),
  )

const figure = async (page, key) => Number(await page.textContent(`[data-test="figure-${key}"] [data-test="figure-value"]`))

/** Clicks an export button and answers the saved file's name and bytes. */
async function download(page, kind) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.click(`[data-test="export-${kind}"]`)])
  return { name: file.suggestedFilename(), bytes: readFileSync(await file.path()) }
}

/** The records of a CSV body after its byte-order mark (our rows hold no line breaks). */
function records(bytes) {
  assert.deepEqual(bytes.subarray(0, 3), BOM, 'the file starts with the UTF-8 byte-order mark')
  const text = bytes.subarray(3).toString('utf8')
  assert.ok(text.endsWith('\n') && !text.includes('\r'), 'records end with a line feed alone')
  return text.slice(0, -1).split('\n')
}

const today = () => new Date().toLocaleDateString('sv-SE', { timeZone: 'Asia/Shanghai' }).replaceAll('-', '')

describe('统计分析', () => {
  const orders = {}
  let codes

  before(async () => {
    await s.login('lab_admin')
    await s.login('super_admin')
    const lab = s.api('labadmin')
    const { user } = await lab.get('/auth/me')
    const place = await lab.post('/locations', { cabinet: 'S7', layer: '1', cell: '01' }).catch(async () => ({
      id: (await lab.get('/locations')).items.find((l) => l.cabinet === 'S7' && l.layer === '1' && l.cell === '01')?.id,
    }))
    const made = await lab.post('/specimens', { name: SPECIMEN, category: 'skeleton', location_id: place.id, quantity: 3 })
    codes = made.codes
    const itemIds = (await lab.get(`/specimens/${made.id}`)).items.map((i) => i.id)

    // Two teachers of two classes in the lab (teachers may always apply, whatever the student
    // setting); only the super administrator makes accounts.
    const clients = []
    for (const a of APPLICANTS) {
      await s.api('admin').post('/users', { ...a, password: PASSWORD, role_code: 'teacher', lab_id: user.lab_id })
      const { token } = await apiClient(s.base, '').post('/auth/login', { username: a.username, password: PASSWORD })
      clients.push(apiClient(s.base, token))
    }
    // The first borrows two items and brings one back damaged; the second borrows one and keeps it.
    orders.a = await clients[0].post('/borrows', {
      item_ids: [itemIds[0], itemIds[1]],
      purpose: '解剖, 观察',
      borrow_time: '2021-03-02 09:00',
      expect_return_time: '2021-03-09 17:30',
    })
    orders.b = await clients[1].post('/borrows', {
      item_ids: [itemIds[2]],
      purpose: '课堂"示范"',
      borrow_time: '2021-03-04 10:00',
      expect_return_time: '2099-01-01 12:00',
    })
    for (const o of [orders.a, orders.b]) await lab.post(`/borrows/${o.id}/approve`, { result: 'approved', comment: '' })
    for (const code of codes.slice(0, 2)) await lab.post(`/borrows/${orders.a.id}/lend`, { code })
    await lab.post(`/borrows/${orders.a.id}/return`, { code: codes[0], result: 'intact' })
    await lab.post(`/borrows/${orders.a.id}/return`, { code: codes[1], result: 'damaged', amount: 20, remark: '' })
    await lab.post(`/borrows/${orders.b.id}/lend`, { code: codes[2] })
  })
  afterEach(() => s.closeContexts())
  // The browser sign-ins replaced the lab administrator's API session: leave a valid one.
  after(() => s.login('lab_admin'))

  test('the charts and tables show the seeded figures, and each kind downloads as the server wrote it', async () => {
    const page = await s.open()
    await s.signIn(page, 'lab_admin')
    await page.goto(s.url(`/stats?${RANGE}`))
    const painted = await chartsDrawn(page)
    assert.equal(painted.length, 3)
    for (const n of painted) assert.ok(n > 500, `a chart canvas is painted (${painted})`)

    assert.equal(await figure(page, 'borrow'), 2)
    assert.equal(await figure(page, 'overdue'), 0)
    assert.equal(await figure(page, 'diff'), 0)
    assert.deepEqual(await tableRows(page, 'borrow-table'), [['借用单', '2'], ['其中逾期', '0']])
    const usage = await tableRows(page, 'usage-table')
    assert.deepEqual(
      usage.map((r) => r.slice(1)).sort(),
      APPLICANTS.map((a) => [a.display_name, a.class_name, '1']).sort(),
    )
    // The stock is the lab's whole stock (no date limit): the table agrees with the server's
    // answer, labelled by the dictionary, and the total card sums it.
    const answer = await s.api(page).get(`/stats?${RANGE}`)
    const labels = { in_stock: '在库', reserved: '已预约', borrowed: '借出', damaged: '损坏', lost: '丢失', scrapped: '报废' }
    const stockRows = await tableRows(page, 'stock-table')
    assert.deepEqual(stockRows.map((r) => r.slice(0, 2)), answer.stock.map((r) => [labels[r.status] ?? r.status, String(r.count)]))
    const total = answer.stock.reduce((n, r) => n + r.count, 0)
    assert.equal(await figure(page, 'items'), total)
    assert.ok(answer.stock.some((r) => r.status === 'damaged' && r.count >= 1))

    await page.evaluate(() => document.fonts.ready)
    await page.mouse.move(1430, 890)
    await s.screenshot(page, 'stats')

    const day = today()
    const usageFile = await download(page, 'usage')
    assert.equal(usageFile.name, `usage-${day}.csv`)
    const usageRecords = records(usageFile.bytes)
    assert.equal(usageRecords[0], '姓名,班级,借阅次数')
    assert.deepEqual(usageRecords.slice(1).sort(), APPLICANTS.map((a) => `${a.display_name},${a.class_name},1`).sort())

    const borrowFile = await download(page, 'borrow')
    assert.equal(borrowFile.name, `borrow-${day}.csv`)
    assert.deepEqual(records(borrowFile.bytes), [
      '单号,申请人,班级,用途,状态,预计归还',
      `${orders.b.order_no},钱统计,${APPLICANTS[1].class_name},"课堂""示范""",lent,2099-01-01 12:00`,
      `${orders.a.order_no},赵统计,${APPLICANTS[0].class_name},"解剖, 观察",returned,2021-03-09 17:30`,
    ])

    const stockFile = await download(page, 'stock')
    assert.equal(stockFile.name, `stock-${day}.csv`)
    const stockRecords = records(stockFile.bytes)
    assert.equal(stockRecords[0], '标本码,名称,分类,状态')
    assert.equal(stockRecords.length - 1, total, 'one record per item of the lab')
    const ours = stockRecords.filter((r) => r.includes(SPECIMEN))
    assert.deepEqual(ours, [
      `${codes[0]},${SPECIMEN},skeleton,in_stock`,
      `${codes[1]},${SPECIMEN},skeleton,damaged`,
      `${codes[2]},${SPECIMEN},skeleton,borrowed`,
    ])
  })

  test('a class narrows the figures and the export; a date the server refuses shows its words', async () => {
    const page = await s.open()
    await s.signIn(page, 'lab_admin')
    await page.goto(s.url(`/stats?${RANGE}`))
    await chartsDrawn(page)

    const first = APPLICANTS[0]
    await page.fill('input[name="class_name"]', first.class_name)
    await page.press('input[name="class_name"]', 'Enter')
    await page.waitForURL((u) => u.searchParams.get('class_name') === first.class_name && u.searchParams.get('from') === '2021-03-01')
    await page.waitForFunction(() => document.querySelectorAll('[data-test="usage-table"] tbody tr').length === 1)
    await chartsDrawn(page)
    assert.equal(await figure(page, 'borrow'), 1)
    assert.deepEqual((await tableRows(page, 'usage-table')).map((r) => r.slice(1)), [[first.display_name, first.class_name, '1']])
    const usageFile = await download(page, 'usage')
    assert.deepEqual(records(usageFile.bytes), ['姓名,班级,借阅次数', `${first.display_name},${first.class_name},1`])

    // A class nobody is in: no orders and an empty ranking.
    await page.fill('input[name="class_name"]', '高三（9）班')
    await page.press('input[name="class_name"]', 'Enter')
    await page.waitForSelector('[data-test="panel-usage"] .el-empty')
    assert.equal(await figure(page, 'borrow'), 0)

    await page.goto(s.url('/stats?from=abc'))
    await page.waitForSelector('[role="alert"]:has-text("日期格式不正确")')
    await page.click('[data-test="export-borrow"]')
    await page.waitForSelector('.el-message--error:has-text("日期格式不正确")')
  })

  test('at phone width the charts stack and the page does not scroll sideways', async () => {
    const page = await s.open({ viewport: PHONE })
    await s.signIn(page, 'lab_admin')
    await page.goto(s.url(`/stats?${RANGE}`))
    const painted = await chartsDrawn(page)
    for (const n of painted) assert.ok(n > 200, `a chart canvas is painted (${painted})`)
    assert.ok(await noHorizontalScroll(page), 'no sideways scrolling at 390 px')
    // Chart above its table, each as wide as its card.
    const [chart, table] = await Promise.all(
      ['[data-test="panel-stock"] [data-test="stats-chart"]', '[data-test="stock-table"]'].map((sel) => page.locator(sel).boundingBox()),
    )
    assert.ok(table.y >= chart.y + chart.height - 1, 'the table sits under its chart')
    assert.ok(chart.width > 300)
    // The shot starts at the figure cards, so that the first chart shows under them.
    await page.evaluate(() => document.querySelector('[data-test="stats-figures"]').scrollIntoView({ block: 'start' }))
    await page.evaluate(() => document.fonts.ready)
    await s.screenshot(page, 'stats-phone')
  })
})
