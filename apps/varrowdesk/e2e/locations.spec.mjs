// 存放位置 and 出入库 as a lab administrator and a super administrator work them: cabinets,
// layers and cells made, changed and deleted through the page (a cell that holds an item is
// refused with the server's words), all labs at once under 全部实验室, and the movement
// journal of an intake with its type and code filters.
import assert from 'node:assert/strict'
import { afterEach, before, describe, test } from 'node:test'
import { PHONE, stack } from './harness.mjs'

const s = stack()

const dialog = (page, name) => page.locator(`[data-test="${name}"]:visible`)
const tableRows = (page) => page.locator('[data-test="location-table"] .el-table__body tr')
const row = (page, label) => tableRows(page).filter({ hasText: label })
const messageShown = (page, text) => page.locator('.el-message', { hasText: text }).first().waitFor()
const noHorizontalScroll = (page) =>
  page.evaluate(() => document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth)

async function fillLocation(page, { cabinet, layer, cell }) {
  const d = dialog(page, 'location-dialog')
  if (cabinet !== undefined) await d.locator('input[name="cabinet"]').fill(cabinet)
  if (layer !== undefined) await d.locator('input[name="layer"]').fill(layer)
  if (cell !== undefined) await d.locator('input[name="cell"]').fill(cell)
  await d.locator('[data-test="save"]').click()
}

async function confirmDelete(page, label) {
  await row(page, label).locator('[data-test="delete"]').click()
  const box = page.locator('.el-message-box', { hasText: label })
  await box.locator('.el-button--danger').click()
  await box.waitFor({ state: 'hidden' })
}

/** Counts the page's calls to the API, to show that a refused form sent nothing. */
function countWrites(page) {
  const seen = []
  page.on('request', (r) => {
    if (r.url().includes('/api/v1/') && r.method() !== 'GET') seen.push(`${r.method()} ${new URL(r.url()).pathname}`)
  })
  return seen
}

describe('存放位置', () => {
  afterEach(() => s.closeContexts())

  test('a lab administrator makes, changes and deletes cells; a cell holding an item is refused', async () => {
    const page = await s.open()
    await s.signIn(page, 'lab_admin', { path: '/locations' })
    await row(page, 'A柜 1层 01格').waitFor()
    const writes = countWrites(page)

    // A blank form is stopped before it is sent.
    await page.click('[data-test="add-location"]')
    await fillLocation(page, { cabinet: 'G', layer: ' ', cell: '01' })
    await dialog(page, 'location-dialog').locator('[data-test="form-error"]', { hasText: '请填写柜号、层号和格位' }).waitFor()
    assert.deepEqual(writes, [])

    await fillLocation(page, { layer: '1' })
    await messageShown(page, '位置已新增')
    await row(page, 'G柜 1层 01格').waitFor()

    // The same cell again: the server's refusal, and the form keeps what was typed.
    await page.click('[data-test="add-location"]')
    await fillLocation(page, { cabinet: 'G', layer: '1', cell: '01' })
    const d = dialog(page, 'location-dialog')
    await d.locator('[data-test="form-error"]', { hasText: '该格位已存在' }).waitFor()
    assert.equal(await d.locator('input[name="cell"]').inputValue(), '01')
    await d.locator('button', { hasText: '取消' }).click()

    await row(page, 'G柜 1层 01格').locator('[data-test="edit"]').click()
    assert.equal(await dialog(page, 'location-dialog').locator('input[name="cabinet"]').inputValue(), 'G')
    await fillLocation(page, { cell: '02' })
    await row(page, 'G柜 1层 02格').waitFor()
    assert.equal(await row(page, 'G柜 1层 01格').count(), 0)

    // Picking cabinet G in the tree narrows the table and starts a new cell in that cabinet.
    await page.locator('[data-test="location-tree"] .el-tree-node__content', { hasText: 'G柜' }).click()
    await page.waitForFunction(() => document.querySelectorAll('[data-test="location-table"] .el-table__body tr').length === 1)
    await page.click('[data-test="add-location"]:has-text("在 G柜 新增")')
    assert.equal(await dialog(page, 'location-dialog').locator('input[name="cabinet"]').inputValue(), 'G')
    await fillLocation(page, { layer: '2', cell: '01' })
    await row(page, 'G柜 2层 01格').waitFor()
    assert.equal(await tableRows(page).count(), 2)

    // An item goes into G柜 2层 01格 through the intake.
    const api = s.api(page)
    const cells = (await api.get('/locations')).items
    const full = cells.find((l) => l.label === 'G柜 2层 01格')
    await api.post('/specimens', { name: '位置测试鲫鱼', category: 'immersed', location_id: full.id, quantity: 1 })

    await confirmDelete(page, 'G柜 1层 02格')
    await messageShown(page, '已删除 G柜 1层 02格')
    await row(page, 'G柜 1层 02格').waitFor({ state: 'detached' })

    await confirmDelete(page, 'G柜 2层 01格')
    await messageShown(page, '该位置仍有标本，不能删除')
    assert.equal(await row(page, 'G柜 2层 01格').count(), 1)
    assert.ok((await api.get('/locations')).items.some((l) => l.id === full.id))

    // A few more cells make the screenshot look like a lab's store room (another spec may have
    // made some of them already).
    for (const [cabinet, layer, cell] of [['A', '1', '02'], ['A', '1', '03'], ['A', '2', '01'], ['A', '2', '02'], ['B', '1', '01'], ['B', '1', '02']]) {
      await api.post('/locations', { cabinet, layer, cell }).catch((e) => assert.equal(e.body?.error, '该格位已存在'))
    }
    await page.reload()
    await row(page, 'B柜 1层 02格').waitFor()
    await page.evaluate(() => document.fonts.ready)
    await s.screenshot(page, 'locations')
  })

  test('a super administrator sees every lab under 全部实验室, and a new cell needs a lab', async () => {
    // A sign-in of its own: a browser sign-in of the administrator elsewhere in the run ends
    // an earlier API session.
    await s.login('admin')
    const admin = s.api('admin')
    const lab = await admin.post('/labs', { name: '位置测试分校', code: 'BR-LOC' })
    await admin.post('/locations', { cabinet: 'K', layer: '1', cell: '01' }, { 'X-Lab-Id': String(lab.id) })
    // A super administrator of no lab of their own.
    await admin.post('/users', { username: 'rootnolab', password: 'rootpw1234', display_name: '巡查管理员', role_code: 'super_admin', lab_id: null })

    const page = await s.open()
    await page.goto(s.url('/login?redirect=/locations'))
    await page.fill('input[name="username"]', 'rootnolab')
    await page.fill('input[name="password"]', 'rootpw1234')
    await page.press('input[name="password"]', 'Enter')
    await row(page, 'K柜 1层 01格').waitFor()

    // Both labs, each with its own branch of the tree and its name in the table.
    const labsInTree = await page.$$eval('[data-test="location-tree"] > .el-tree-node > .el-tree-node__content', (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()))
    assert.ok(labsInTree.some((t) => /^生物标本室/.test(t)), JSON.stringify(labsInTree))
    assert.ok(labsInTree.some((t) => /^位置测试分校\s*1 格$/.test(t)), JSON.stringify(labsInTree))
    assert.match(await row(page, 'K柜 1层 01格').textContent(), /位置测试分校/)

    // No lab picked and none of their own: the server says to pick one.
    await page.click('[data-test="add-location"]')
    assert.equal((await dialog(page, 'location-dialog').locator('.location-dialog__lab').textContent()).trim(), '未选择实验室')
    await fillLocation(page, { cabinet: 'K', layer: '1', cell: '02' })
    await dialog(page, 'location-dialog').locator('[data-test="form-error"]', { hasText: '请先选择实验室' }).waitFor()
    await dialog(page, 'location-dialog').locator('button', { hasText: '取消' }).click()

    // With the lab picked in the header the same cell goes to it, and only its cells show.
    await page.click('[data-test="lab-switcher"]')
    await page.click(`.el-select-dropdown__item:has-text("位置测试分校")`)
    await row(page, 'K柜 1层 01格').waitFor()
    assert.equal(await row(page, 'A柜 1层 01格').count(), 0)
    await page.click('[data-test="add-location"]')
    assert.equal((await dialog(page, 'location-dialog').locator('.location-dialog__lab').textContent()).trim(), '位置测试分校')
    await fillLocation(page, { cabinet: 'K', layer: '1', cell: '02' })
    await row(page, 'K柜 1层 02格').waitFor()
    const k2 = (await admin.get('/locations')).items.find((l) => l.label === 'K柜 1层 02格')
    assert.equal(k2.lab_id, lab.id)
  })

  test('at phone width the tree sits above the table and nothing scrolls sideways', async () => {
    const page = await s.open({ viewport: PHONE })
    await s.signIn(page, 'lab_admin', { path: '/locations' })
    await row(page, 'A柜 1层 01格').waitFor()
    assert.ok(await noHorizontalScroll(page), 'the locations page scrolls sideways at 390 px')
    const tree = await page.locator('.locations__tree').boundingBox()
    const table = await page.locator('.locations__table').boundingBox()
    assert.ok(tree.y + tree.height <= table.y, `tree ${JSON.stringify(tree)} table ${JSON.stringify(table)}`)

    // The journal too: its table scrolls inside its own box.
    await page.goto(s.url('/movements'))
    await page.locator('[data-test="movement-table"], .movements__card .page-state').first().waitFor()
    assert.ok(await noHorizontalScroll(page), 'the movements page scrolls sideways at 390 px')
  })
})

describe('出入库', () => {
  afterEach(() => s.closeContexts())

  let codes = []
  before(async () => {
    // An intake of three items, and one of them scrapped: three 入库 rows and one 报废 row.
    await s.login('admin')
    const admin = s.api('admin')
    const intake = await admin.post('/specimens', { name: '流水测试家蚕', category: 'immersed', quantity: 3 }, { 'X-Lab-Id': '1' })
    const items = (await admin.get(`/specimen-items?q=${encodeURIComponent('流水测试家蚕')}`)).items
    assert.equal(items.length, 3, JSON.stringify(intake))
    codes = items.map((i) => i.code).sort()
    await admin.post(`/specimen-items/${items.find((i) => i.code === codes[0]).id}/scrap`)
  })

  const shownRows = (page) =>
    page.$$eval('[data-test="movement-table"] tbody tr', (trs) =>
      trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())),
    )

  test('the journal lists the intake newest first; the type and code filters are the server\'s', async () => {
    const page = await s.open()
    await s.signIn(page, 'lab_admin', { path: '/movements' })
    await page.locator('[data-test="movement-table"] td', { hasText: codes[2] }).first().waitFor()
    await page.locator('[data-test="movement-limit"]', { hasText: '最多显示最新的 200 条记录' }).waitFor()

    let rows = await shownRows(page)
    // Newest first: the scrap, then the three inbound rows (the highest code first).
    const mine = rows.filter((r) => codes.includes(r[2]))
    assert.deepEqual(mine.map((r) => [r[1], r[2]]), [['报废', codes[0]], ['入库', codes[2]], ['入库', codes[1]], ['入库', codes[0]]])
    assert.deepEqual(mine[0].slice(3), ['流水测试家蚕', '在库 → 报废', '报废', '系统管理员'])
    assert.deepEqual(mine[1].slice(3, 5), ['流水测试家蚕', '— → 在库'])

    const pick = async (label) => {
      await page.click('[data-test="move-type"]')
      await page.click(`.el-select-dropdown__item:visible:has-text("${label}")`)
    }
    await pick('报废')
    await page.waitForURL(/type=scrap/)
    await page.waitForFunction(() => [...document.querySelectorAll('[data-test="movement-table"] tbody tr')].every((tr) => tr.textContent.includes('报废')))
    rows = await shownRows(page)
    assert.ok(rows.some((r) => r[2] === codes[0]))

    // Nothing of the intake was lent (a lending elsewhere in the run may show here).
    await pick('借出')
    await page.waitForURL(/type=lend/)
    await page.waitForFunction(() => {
      const trs = [...document.querySelectorAll('[data-test="movement-table"] tbody tr')]
      return document.querySelector('.movements__card .el-empty') || (trs.length && trs.every((tr) => tr.textContent.includes('借出')))
    })
    rows = await shownRows(page)
    assert.ok(!rows.some((r) => codes.includes(r[2])), JSON.stringify(rows))

    await pick('入库')
    await page.fill('input[name="q"]', codes[1].slice(-6))
    await page.press('input[name="q"]', 'Enter')
    await page.waitForURL(/type=inbound/)
    await page.waitForFunction((code) => {
      const trs = [...document.querySelectorAll('[data-test="movement-table"] tbody tr')]
      return trs.length === 1 && trs[0].textContent.includes(code)
    }, codes[1])

    // The filter is in the address: a reload shows the same rows and the same filter bar.
    await page.reload()
    await page.locator('[data-test="movement-table"] td', { hasText: codes[1] }).waitFor()
    assert.equal(await page.inputValue('input[name="q"]'), codes[1].slice(-6))
    assert.equal((await page.textContent('[data-test="move-type"] .el-select__selected-item:not(.is-hidden)')).trim(), '入库')

    await page.click('button:has-text("重置")')
    await page.waitForFunction(() => !location.search.includes('type='))
    await page.locator('[data-test="movement-table"] td', { hasText: codes[2] }).first().waitFor()
    await page.mouse.move(720, 880)
    await page.evaluate(() => document.activeElement?.blur())
    // The focus ring fades over 0.2 s.
    await page.waitForFunction(() => !document.querySelector('.el-input__wrapper.is-focus'))
    await page.waitForTimeout(300)
    await page.evaluate(() => document.fonts.ready)
    await s.screenshot(page, 'movements')
  })
})
