// The specimen pages as a lab administrator, a student and a super administrator without a lab
// use them: intake through the form, an item moved and another scrapped, an attachment up and
// down again, labels of chosen items, the list's filters and paging in the URL, the server's
// refusals shown in its words, and the phone width.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { after, afterEach, before, describe, test } from 'node:test'
import { PHONE, stack } from './harness.mjs'

const s = stack()

const noHorizontalScroll = (page) =>
  page.evaluate(() => document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth)

const exact = (text) => new RegExp(`^\\s*${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*$`)

/** Opens an Element Plus select and clicks the option reading exactly `option`. */
async function pick(page, trigger, option) {
  await page.click(trigger)
  await page.locator('.el-select-dropdown__item:visible', { hasText: exact(option) }).first().click()
}

/** The form item labelled `label` (for its input). */
const field = (label) => `.el-form-item:has(.el-form-item__label:text-is("${label}"))`

/** Picks cabinet, layer and cell in the CellPicker inside `scope`. */
async function pickCell(page, scope, { cabinet, layer, cell }) {
  await pick(page, `${scope} [data-test="cell-cabinet"]`, `${cabinet}柜`)
  await pick(page, `${scope} [data-test="cell-layer"]`, `${layer}层`)
  await pick(page, `${scope} [data-test="cell-cell"]`, `${cell}格`)
}

async function fontsReady(page) {
  await page.evaluate(() => document.fonts.ready)
}

/** The item rows of the detail page: code, status label and location label. */
function itemRows(page) {
  return page.$$eval('[data-test="item-table"] tbody tr', (trs) =>
    trs.map((tr) => ({
      code: tr.querySelector('[data-test="item-code"]')?.textContent.trim(),
      status: tr.querySelector('.item-status')?.textContent.trim(),
      location: tr.querySelector('[data-test="item-location"]')?.textContent.trim(),
    })),
  )
}

const CABINET = 'F9'
const BOOK = [
  { name: '原鸽剥制标本', category: 'stuffed', species: '原鸽', collect_place: '校园西侧树林', collect_time: '2023-10-08', remark: '展柜陈列', quantity: 2 },
  { name: '飞蝗针插标本', category: 'slide', species: '飞蝗', collect_place: '城郊农田', collect_time: '2024-07-21', remark: '', quantity: 5 },
  { name: '大豆植株蜡叶标本', category: 'herbarium', species: '大豆', collect_place: '学校生物园', collect_time: '2024-09-03', remark: '带根瘤', quantity: 3 },
  { name: '家兔骨骼标本', category: 'skeleton', species: '穴兔', collect_place: '', collect_time: '', remark: '教学用', quantity: 1 },
  { name: '克氏原螯虾浸制标本', category: 'immersed', species: '克氏原螯虾', collect_place: '河道', collect_time: '2024-05-12', remark: '', quantity: 4 },
  { name: '稻穗蜡叶标本', category: 'herbarium', species: '稻', collect_place: '试验田', collect_time: '2024-10-02', remark: '', quantity: 2 },
]

describe('specimen pages', () => {
  /** Location ids of the cells made for this suite: "01" and "02" in cabinet F9, layer 1. */
  const cells = {}
  /** Specimens of the book, by name → id. */
  const seeded = {}

  before(async () => {
    // Fresh tokens: a browser sign-in earlier in the run may have replaced the cached ones.
    await s.login('lab_admin')
    const api = s.api('labadmin')
    for (const cell of ['01', '02']) {
      cells[cell] = (await api.post('/locations', { cabinet: CABINET, layer: '1', cell })).id
    }
    for (const b of BOOK) {
      const species = (await api.get(`/species?q=${encodeURIComponent(b.species)}`)).items.find((x) => x.name_zh === b.species)
      const answer = await api.post('/specimens', {
        ...b,
        species_id: species?.id ?? null,
        location_id: cells['01'],
        identify_result: b.species,
        identifier: '王老师',
        identified_at: '2024-09-10',
      })
      seeded[b.name] = answer.id
    }
  })
  afterEach(() => s.closeContexts())
  // The browser sign-ins replaced the lab administrator's API session: leave a valid one.
  after(() => s.login('lab_admin'))

  test('a lab administrator takes in three items, moves one, scraps one, attaches a file and prints labels', async () => {
    const page = await s.open()
    await s.signIn(page, 'lab_admin')
    await page.goto(s.url('/specimens/new'))
    await page.waitForSelector('[data-test="specimen-form"]')

    // What the route would refuse is said before sending.
    await page.click('[data-test="form-save"]')
    await page.waitForSelector('[data-test="form-error"]:has-text("请填写标本名称和分类")')

    await page.fill(`${field('标本名称')} input`, '鲫鱼浸制标本')
    await pick(page, '[data-test="form-category"]', '浸制')
    await page.click('[data-test="species-picker"]')
    await page.keyboard.type('鲫')
    await page.locator('.el-select-dropdown__item:visible', { hasText: 'Carassius auratus' }).first().click()
    await page.fill(`${field('采集地点')} input`, '学校池塘')
    await page.fill(`${field('采集日期')} input`, '2024-05-17')
    await page.keyboard.press('Enter')
    await page.fill(`${field('件数')} input`, '3')
    await page.keyboard.press('Tab')
    await pickCell(page, '[data-test="specimen-form"]', { cabinet: CABINET, layer: '1', cell: '01' })
    await page.fill(`${field('鉴定结果')} input`, '鲫 Carassius auratus')
    await page.fill(`${field('鉴定人')} input`, '张老师')
    await page.click('body', { position: { x: 5, y: 5 } })
    await fontsReady(page)
    await s.screenshot(page, 'specimen-form')

    await page.click('[data-test="form-save"]')
    await page.waitForSelector('[data-test="intake-done"]')
    const codes = await page.$$eval('[data-test="intake-codes"] .el-tag', (tags) => tags.map((t) => t.textContent.trim()))
    assert.equal(codes.length, 3)
    for (const code of codes) assert.match(code, /^SP\d{8}\d{4,}$/)

    await page.click('[data-test="done-detail"]')
    await page.waitForSelector('[data-test="specimen-name"]:has-text("鲫鱼浸制标本")')
    const id = Number(new URL(page.url()).pathname.split('/').pop())
    const fields = await page.textContent('[data-test="specimen-fields"]')
    for (const text of ['鲫', 'Carassius auratus', '学校池塘', '2024-05-17', '在库 3 / 共 3 件']) assert.ok(fields.includes(text), `${text} in ${fields}`)
    assert.deepEqual(await itemRows(page), codes.map((code) => ({ code, status: '在库', location: `${CABINET}柜 1层 01格` })))
    await page.waitForSelector('[data-test="identification"]:has-text("鲫 Carassius auratus")')

    // Move the first item to cell 02.
    await page.locator('[data-test="item-move"]').nth(0).click()
    const dialog = '[data-test="move-dialog"]'
    await page.waitForSelector(`${dialog} [data-test="cell-cell"]`)
    await pick(page, `${dialog} [data-test="cell-cell"]`, '02格')
    await page.click(`${dialog} [data-test="dialog-save"]`)
    await page.waitForSelector(`${dialog}`, { state: 'hidden' })
    await page.waitForFunction((code) => [...document.querySelectorAll('[data-test="item-table"] tbody tr')].some((tr) => tr.textContent.includes(code) && tr.textContent.includes('02格')), codes[0])

    // Scrap the second, through the confirmation.
    await page.locator('[data-test="item-scrap"]').nth(1).click()
    await page.waitForSelector(`.el-message-box:has-text("${codes[1]}")`)
    await page.click('.el-message-box__btns button:has-text("确认报废")')
    await page.waitForSelector(`.el-message:has-text("${codes[1]} 已报废")`)
    await page.waitForFunction(() => document.querySelectorAll('[data-test="item-table"] [data-status="scrapped"]').length === 1)
    assert.deepEqual(await itemRows(page), [
      { code: codes[0], status: '在库', location: `${CABINET}柜 1层 02格` },
      { code: codes[1], status: '报废', location: `${CABINET}柜 1层 01格` },
      { code: codes[2], status: '在库', location: `${CABINET}柜 1层 01格` },
    ])
    // A scrapped item can neither move nor be scrapped again.
    assert.equal(await page.locator('[data-test="item-move"]').nth(1).isDisabled(), true)
    assert.equal(await page.locator('[data-test="item-scrap"]').nth(1).isDisabled(), true)
    const stored = await s.api(page).get(`/specimens/${id}`)
    assert.deepEqual(stored.items.map((i) => [i.code, i.status, i.location_id]), [
      [codes[0], 'in_stock', cells['02']],
      [codes[1], 'scrapped', cells['01']],
      [codes[2], 'in_stock', cells['01']],
    ])

    // An attachment goes up with progress and comes down byte for byte; an image previews.
    const photo = await page.screenshot({ clip: { x: 0, y: 0, width: 160, height: 90 } })
    await page.setInputFiles('[data-test="attachment-input"]', { name: '鲫鱼标本照片.png', mimeType: 'image/png', buffer: photo })
    await page.waitForSelector('[data-test="attachment-row"]:has-text("鲫鱼标本照片.png")')
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-test="attachment-download"]')])
    assert.equal(download.suggestedFilename(), '鲫鱼标本照片.png')
    assert.deepEqual(readFileSync(await download.path()), photo)
    await page.click('[data-test="attachment-preview"]')
    await page.waitForFunction(() => document.querySelector('[data-test="attachment-image"]')?.naturalWidth === 160)
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-test="attachment-image"]', { state: 'hidden' })
    await page.waitForFunction(() => [...document.querySelectorAll('.el-overlay')].every((o) => getComputedStyle(o).display === 'none'))
    await page.evaluate(() => document.activeElement?.blur())
    await page.mouse.move(1430, 890)

    await fontsReady(page)
    await s.screenshot(page, 'specimen-detail')

    // Labels of the first and third item.
    const boxes = page.locator('[data-test="item-table"] tbody tr input[type="checkbox"]')
    await boxes.nth(0).click()
    await boxes.nth(2).click()
    await page.click('[data-test="print-labels"]')
    await page.waitForURL(/\/admin\/specimens\/labels\?/)
    const ids = new URL(page.url()).searchParams.get('ids').split(',').map(Number)
    assert.deepEqual(ids, [stored.items[0].id, stored.items[2].id])
  })

  test('the item list filters by status and code and sends chosen items to the labels', async () => {
    const page = await s.open()
    await s.signIn(page, 'lab_admin')
    await page.goto(s.url('/specimens/items'))
    await page.waitForSelector('[data-test="item-code"]')
    await page.waitForSelector('[data-test="items-note"]:has-text("200")')
    await fontsReady(page)
    await s.screenshot(page, 'items')

    await pick(page, '[data-test="filter-status"]', '报废')
    await page.waitForURL(/\/specimens\/items\?status=scrapped$/)
    await page.waitForFunction(() => {
      const tags = [...document.querySelectorAll('[data-test="item-table"] .item-status')]
      return tags.length > 0 && tags.every((t) => t.dataset.status === 'scrapped')
    })

    const api = s.api(page)
    const item = (await api.get('/specimen-items?q=' + encodeURIComponent('飞蝗'))).items[0]
    await page.goto(s.url(`/specimens/items?q=${item.code}`))
    await page.waitForFunction((code) => {
      const codes = [...document.querySelectorAll('[data-test="item-code"]')].map((c) => c.textContent.trim())
      return codes.length === 1 && codes[0] === code
    }, item.code)
    assert.equal(await page.inputValue('input[name="q"]'), item.code)
    await page.click('[data-test="item-table"] tbody tr input[type="checkbox"]')
    await page.click('[data-test="print-labels"]')
    await page.waitForURL(/\/admin\/specimens\/labels\?/)
    assert.equal(new URL(page.url()).searchParams.get('ids'), String(item.id))
  })

  test('the list keeps search, category, status and page in the URL', async () => {
    const page = await s.open()
    await s.signIn(page, 'lab_admin')
    await page.goto(s.url('/specimens'))
    await page.waitForSelector('[data-test="specimen-table"] [data-test="specimen-row"]')
    await fontsReady(page)
    await s.screenshot(page, 'specimens')

    const names = () => page.$$eval('[data-test="specimen-row"]', (rows) => rows.map((r) => r.textContent.trim()))
    await pick(page, '[data-test="filter-category"]', '蜡叶')
    await page.waitForURL(/\/specimens\?category=herbarium$/)
    const herbarium = (await s.api(page).get('/specimens?category=herbarium')).items.map((r) => r.name)
    assert.ok(herbarium.includes('稻穗蜡叶标本') && herbarium.includes('大豆植株蜡叶标本'), herbarium.join())
    await page.waitForFunction((n) => document.querySelectorAll('[data-test="specimen-row"]').length === n, herbarium.length)
    assert.deepEqual(await names(), herbarium)

    // A part of an item code finds its specimen.
    const code = (await s.api(page).get(`/specimens/${seeded['飞蝗针插标本']}`)).items[3].code
    await pick(page, '[data-test="filter-category"]', '玻片')
    await page.fill('input[name="q"]', code.slice(-6))
    await page.press('input[name="q"]', 'Enter')
    await page.waitForURL((url) => url.searchParams.get('q') === code.slice(-6) && url.searchParams.get('category') === 'slide')
    await page.waitForFunction(() => document.querySelectorAll('[data-test="specimen-row"]').length === 1)
    assert.deepEqual(await names(), ['飞蝗针插标本'])

    // A deep link with a page size of 2 pages by offset; 下一页 only while a full page came.
    await page.goto(s.url('/specimens?limit=2&status=in_stock'))
    await page.waitForFunction(() => document.querySelectorAll('[data-test="specimen-row"]').length === 2)
    const first = await names()
    assert.equal(await page.locator('[data-test="prev-page"]').isDisabled(), true)
    await page.click('[data-test="next-page"]')
    await page.waitForURL((url) => url.searchParams.get('offset') === '2' && url.searchParams.get('limit') === '2' && url.searchParams.get('status') === 'in_stock')
    await page.waitForFunction((before) => {
      const now = [...document.querySelectorAll('[data-test="specimen-row"]')].map((r) => r.textContent.trim())
      return now.length > 0 && now.every((n) => !before.includes(n))
    }, first)
    await page.goBack()
    await page.waitForFunction((before) => JSON.stringify([...document.querySelectorAll('[data-test="specimen-row"]')].map((r) => r.textContent.trim())) === JSON.stringify(before), first)

    // The last page: 下一页 stays only when it came back full.
    const all = (await s.api(page).get('/specimens?status=in_stock&limit=200')).items.length
    const last = Math.floor((all - 1) / 2) * 2
    await page.goto(s.url(`/specimens?limit=2&status=in_stock&offset=${last}`))
    await page.waitForSelector('[data-test="specimen-row"]')
    assert.equal(await page.locator('[data-test="next-page"]').isDisabled(), all - last < 2)

    await page.click('[data-test="intake"]')
    await page.waitForURL(/\/specimens\/new$/)
  })

  test('an edit starts from the stored fields and keeps what it does not change', async () => {
    const page = await s.open()
    await s.signIn(page, 'lab_admin')
    const id = seeded['家兔骨骼标本']
    await page.goto(s.url(`/specimens/${id}`))
    await page.click('[data-test="edit"]')
    await page.waitForURL(new RegExp(`/specimens/${id}/edit$`))
    await page.waitForSelector('[data-test="specimen-form"]')
    assert.equal(await page.inputValue(`${field('标本名称')} input`), '家兔骨骼标本')
    assert.equal(await page.inputValue(`${field('备注')} textarea`), '教学用')
    await page.waitForSelector('[data-test="species-picker"] :text("穴兔（Oryctolagus cuniculus）")')
    assert.equal(await page.$(`${field('件数')}`), null)

    await page.fill(`${field('标本名称')} input`, ' ')
    await page.click('[data-test="form-save"]')
    await page.waitForSelector('[data-test="form-error"]:has-text("请填写标本名称")')
    await page.fill(`${field('标本名称')} input`, '家兔骨骼标本（整体）')
    await page.fill(`${field('采集地点')} input`, '生物实验室')
    await page.fill(`${field('鉴定结果')} input`, '穴兔 Oryctolagus cuniculus')
    await page.click('[data-test="form-save"]')
    await page.waitForURL(new RegExp(`/specimens/${id}$`))
    await page.waitForSelector('[data-test="specimen-name"]:has-text("家兔骨骼标本（整体）")')

    // The whole record is replaced: the species, category and remark went along unchanged.
    const stored = await s.api(page).get(`/specimens/${id}`)
    assert.equal(stored.collect_place, '生物实验室')
    assert.equal(stored.category, 'skeleton')
    assert.equal(stored.remark, '教学用')
    assert.equal(stored.species_zh, '穴兔')
    assert.deepEqual(stored.identifications.map((i) => i.result), ['穴兔', '穴兔 Oryctolagus cuniculus'])
    await page.waitForFunction(() => document.querySelectorAll('[data-test="identification"]').length === 2)
  })

  test('a student browses the list and a detail; a manage action ends in the server\'s 403 text', async () => {
    const page = await s.open()
    await s.signIn(page, 'student')
    await page.goto(s.url('/specimens'))
    await page.click('[data-test="specimen-row"]:has-text("原鸽剥制标本")')
    await page.waitForURL(new RegExp(`/specimens/${seeded['原鸽剥制标本']}$`))
    await page.waitForSelector('[data-test="specimen-name"]:has-text("原鸽剥制标本")')
    assert.equal((await itemRows(page)).length, 2)
    await page.waitForSelector('[data-test="identification"]:has-text("原鸽")')

    await page.click('[data-test="add-identification"]')
    await page.fill('[data-test="identification-dialog"] input[name="result"]', '原鸽 Columba livia')
    await page.click('[data-test="identification-dialog"] [data-test="dialog-save"]')
    await page.waitForSelector('[data-test="identification-dialog"] [data-test="dialog-error"]:has-text("没有权限")')
    // The dialog keeps what was typed.
    assert.equal(await page.inputValue('[data-test="identification-dialog"] input[name="result"]'), '原鸽 Columba livia')
    await page.click('[data-test="identification-dialog"] .el-dialog__footer button:has-text("取消")')

    await page.locator('[data-test="item-scrap"]').nth(0).click()
    await page.click('.el-message-box__btns button:has-text("确认报废")')
    await page.waitForSelector('.el-message--error:has-text("没有权限")')
    const stored = await s.api(page).get(`/specimens/${seeded['原鸽剥制标本']}`)
    assert.ok(stored.items.every((i) => i.status === 'in_stock'))
  })

  test('at 390 px the list and the detail do not scroll sideways', async () => {
    const page = await s.open({ viewport: PHONE })
    await s.signIn(page, 'lab_admin')
    await page.goto(s.url('/specimens'))
    await page.waitForSelector('[data-test="specimen-cards"] [data-test="specimen-row"]')
    await fontsReady(page)
    assert.ok(await noHorizontalScroll(page), 'the list scrolls sideways at 390 px')
    await s.screenshot(page, 'specimens-phone')

    await page.click('[data-test="specimen-row"]:has-text("克氏原螯虾浸制标本")')
    await page.waitForSelector('[data-test="item-code"]')
    await page.waitForSelector('[data-test="attachments"]')
    await fontsReady(page)
    assert.ok(await noHorizontalScroll(page), 'the detail scrolls sideways at 390 px')
    await s.screenshot(page, 'specimen-detail-phone')

    await page.goto(s.url('/specimens/new'))
    await page.waitForSelector('[data-test="specimen-form"]')
    assert.ok(await noHorizontalScroll(page), 'the intake form scrolls sideways at 390 px')
  })

  test('a super administrator without a lab is told to pick one, and the form survives the switch', async () => {
    await s.login('admin')
    const username = `root${process.pid % 10000}`
    const password = 'rootpass2468'
    await s.api('admin').post('/users', { username, password, display_name: '总管理员', role_code: 'super_admin', lab_id: null, class_name: '' })

    const page = await s.open()
    await page.goto(s.url('/login?redirect=%2Fspecimens%2Fnew'))
    await page.fill('input[name="username"]', username)
    await page.fill('input[name="password"]', password)
    await page.press('input[name="password"]', 'Enter')
    await page.waitForSelector('[data-test="specimen-form"]')
    await page.fill(`${field('标本名称')} input`, '柑橘凤蝶针插标本')
    await pick(page, '[data-test="form-category"]', '玻片')
    await page.fill(`${field('件数')} input`, '2')
    await page.keyboard.press('Tab')
    await page.click('[data-test="form-save"]')
    await page.waitForSelector('[data-test="form-error"]:has-text("请先选择实验室")')
    assert.match(await page.textContent('[data-test="form-error"]'), /全部实验室.*实验室.*下拉框/)

    await pick(page, '[data-test="lab-switcher"]', '生物标本室')
    await page.waitForFunction(() => !document.querySelector('[data-test="form-error"]'))
    assert.equal(await page.inputValue(`${field('标本名称')} input`), '柑橘凤蝶针插标本')
    assert.equal(await page.inputValue(`${field('件数')} input`), '2')
    await page.click('[data-test="form-save"]')
    await page.waitForSelector('[data-test="intake-done"]')
    assert.equal(await page.locator('[data-test="intake-codes"] .el-tag').count(), 2)
  })
})
