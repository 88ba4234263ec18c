// The super administrator's settings pages: a dictionary label changed on 字典 reaches the
// intake form without a reload, entries are created (a duplicate refused) and deleted; the loan
// period changed on 参数配置 decides a student's order sent without an expected return time,
// and 操作日志 finds the change; a lab is created (a duplicate code refused) and renamed. A
// teacher is refused the pages.
import assert from 'node:assert/strict'
import { after, afterEach, describe, test } from 'node:test'
import { PHONE, stack } from './harness.mjs'

const s = stack()

const noHorizontalScroll = (page) =>
  page.evaluate(() => document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth)

async function fontsReady(page) {
  await page.evaluate(() => document.fonts.ready)
  await page.mouse.move(0, 0)
}

/** A table row (of the table `test`) holding the exact text in one of its cells' `cell` marks. */
const rowWith = (page, test, cell, text) =>
  page.locator(`[data-test="${test}"] tbody tr`, { has: page.locator(`[data-test="${cell}"]`, { hasText: new RegExp(`^\\s*${text}\\s*$`) }) })

const dialog = (page, test) => page.locator(`[data-test="${test}"]`)
const formError = (page, test, text) => dialog(page, test).locator('[data-test="form-error"]', { hasText: text }).waitFor()

/** The value beside a label of the order detail's fields, "2024-05-17 08:30". */
const orderField = (page, label) =>
  page.evaluate((want) => {
    const cells = [...document.querySelectorAll('[data-test="order-fields"] .el-descriptions__label')]
    return cells.find((c) => c.textContent.trim() === want)?.nextElementSibling?.textContent.trim() ?? ''
  }, label)

/** Goes to a page through the side menu, opening its group when it is closed. */
async function menuTo(page, group, item) {
  const entry = page.locator('.side-menu .el-menu-item', { hasText: item })
  if (!(await entry.isVisible())) await page.locator('.side-menu .el-sub-menu__title', { hasText: group }).click()
  await entry.click()
}

const minutesOf = (shown) => Date.parse(`${shown.replace(' ', 'T')}:00+08:00`) / 60_000

describe('system settings', () => {
  afterEach(() => s.closeContexts())
  // The browser sign-ins replaced the administrators' API sessions: leave valid ones.
  after(async () => {
    await s.login('admin')
    await s.login('labadmin')
  })

  test('字典: a changed label reaches the intake form at once; an entry is created, refused twice and deleted', async () => {
    const page = await s.open()
    await s.signIn(page, 'admin')
    const api = s.api(page)
    const slide = (await api.get('/dicts?type=specimen_category')).items.find((e) => e.value === 'slide')
    try {
      // The specimen list has read the session's dictionaries before 字典 is opened.
      await page.goto(s.url('/specimens'))
      await page.click('[data-test="filter-category"]')
      await page.locator('.el-select-dropdown__item:visible', { hasText: /^\s*玻片\s*$/ }).waitFor()
      await page.keyboard.press('Escape')
      await page.evaluate(() => (window.stillLoaded = true))
      await menuTo(page, '系统管理', '字典')
      await page.click('[data-test="dict-type-item"][data-type="specimen_category"]')
      await page.locator('[data-test="dict-current"]', { hasText: '标本类别' }).waitFor()
      await rowWith(page, 'dict-table', 'dict-value', 'slide').locator('[data-test="edit-dict"]').click()
      const label = dialog(page, 'dict-dialog').locator('input[name="label"]')
      await page.waitForFunction(() => document.activeElement?.getAttribute('name') === 'label')
      await label.fill('玻片标本')
      await label.press('Enter')
      await rowWith(page, 'dict-table', 'dict-label', '玻片标本').waitFor()

      // To the intake form through the menu: the console is not loaded again, and the
      // category select already has the new label.
      await menuTo(page, '标本管理', '标本台账')
      await page.click('[data-test="intake"]')
      await page.click('[data-test="form-category"]')
      await page.locator('.el-select-dropdown__item:visible', { hasText: /^\s*玻片标本\s*$/ }).waitFor()
      assert.equal(await page.evaluate(() => window.stillLoaded), true, 'the console was loaded again')

      await page.goto(s.url('/system/dicts?type=specimen_category'))
      await rowWith(page, 'dict-table', 'dict-label', '玻片标本').waitFor()
      await fontsReady(page)
      await s.screenshot(page, 'dicts')
      await page.click('[data-test="add-dict"]')
      const d = dialog(page, 'dict-dialog')
      // What the server would refuse is said before sending.
      await d.locator('[data-test="save"]').click()
      await formError(page, 'dict-dialog', '请填写字典类型、名称和值')
      await d.locator('input[name="label"]').fill('教学模型')
      await d.locator('input[name="value"]').fill('teaching_model')
      await d.locator('input[name="value"]').press('Enter')
      await rowWith(page, 'dict-table', 'dict-value', 'teaching_model').waitFor()
      // The same value again: the server's words, and the form keeps what was typed.
      await page.click('[data-test="add-dict"]')
      await d.locator('input[name="label"]').fill('模型')
      await d.locator('input[name="value"]').fill('teaching_model')
      await d.locator('[data-test="save"]').click()
      await formError(page, 'dict-dialog', '字典值已存在')
      assert.equal(await d.locator('input[name="label"]').inputValue(), '模型')
      await d.locator('button', { hasText: '取消' }).click()
      await d.waitFor({ state: 'hidden' })

      await rowWith(page, 'dict-table', 'dict-value', 'teaching_model').locator('[data-test="delete-dict"]').click()
      const box = page.locator('.el-message-box', { hasText: '「教学模型」（值 teaching_model）' })
      await box.locator('.el-button--danger').click()
      await rowWith(page, 'dict-table', 'dict-value', 'teaching_model').waitFor({ state: 'detached' })
      assert.deepEqual(
        (await api.get('/dicts?type=specimen_category')).items.map((e) => e.label),
        ['浸制', '剥制', '骨骼', '玻片标本', '蜡叶'],
      )
    } finally {
      await api.post('/dicts', { ...slide, label: '玻片' })
    }
  })

  test('参数配置: the loan period decides an order sent without a return time; 操作日志 finds the change', async () => {
    const DAYS = 3
    // An item in the student's lab to borrow.
    await s.login('labadmin')
    const lab = s.api('labadmin')
    const place = { cabinet: 'S7', layer: '1', cell: '01' }
    const loc = await lab.post('/locations', place)
    const { codes } = await lab.post('/specimens', { name: '中华蟾蜍骨骼标本', category: 'skeleton', location_id: loc.id, quantity: 1 })

    const admin = await s.open()
    await s.signIn(admin, 'admin')
    const api = s.api(admin)
    try {
      await admin.goto(s.url('/system/configs'))
      const days = admin.locator('[data-key="default_borrow_days"]')
      const field = days.locator('input')
      assert.equal(await field.inputValue(), '7')
      // The other settings have the editors their values call for.
      await admin.locator('[data-key="allow_student_borrow"] .el-switch.is-checked').waitFor()
      await admin.locator('[data-key="overdue_check_minutes"] .el-input-number').waitFor()

      await field.fill(String(DAYS))
      await field.press('Tab')
      await days.locator('[data-test="config-dirty"]').waitFor()
      assert.match(await admin.textContent('[data-test="config-pending"]'), /1 项修改未保存/)
      await admin.evaluate(() => document.activeElement?.blur())
      await fontsReady(admin)
      await s.screenshot(admin, 'configs')
      await admin.click('[data-test="config-save"]')
      await days.locator('[data-test="config-dirty"]').waitFor({ state: 'detached' })
      const stored = (await api.get('/configs')).items.find((c) => c.key === 'default_borrow_days')
      assert.equal(stored.value, String(DAYS))

      // A student leaves the expected return time alone: the server's setting decides it.
      const student = await s.open()
      await s.signIn(student, 'student')
      await student.goto(s.url('/borrows/new'))
      const returnField = student.locator('.el-form-item', { has: student.locator('.el-form-item__label', { hasText: /^预计归还$/ }) }).locator('input')
      assert.equal(await returnField.getAttribute('placeholder'), '不选则按系统默认借用天数')
      await student.fill('input[data-test="basket-code"]', codes[0])
      await student.press('input[data-test="basket-code"]', 'Enter')
      await student.locator('[data-test="basket-notice"]', { hasText: `已加入 ${codes[0]}` }).waitFor()
      await student.fill('input[data-test="apply-purpose"]', '观察两栖类骨骼')
      await student.click('[data-test="apply-submit"]')
      await student.waitForURL(/\/borrows\/\d+$/)
      await student.locator('[data-test="order-purpose"]', { hasText: '观察两栖类骨骼' }).waitFor()
      const from = await orderField(student, '借用时间')
      const until = await orderField(student, '预计归还')
      assert.equal(minutesOf(until) - minutesOf(from), DAYS * 24 * 60, `${from} → ${until}`)

      // The change in the operation log, its detail opened.
      await admin.goto(s.url('/system/logs'))
      assert.match(await admin.textContent('[data-test="log-limit"]'), /最多显示 200 条/)
      await admin.fill('input[data-test="log-q"]', '修改参数')
      await admin.press('input[data-test="log-q"]', 'Enter')
      await admin.waitForURL(/q=/)
      const rows = admin.locator('[data-test="log-table"] tbody tr')
      await admin.waitForFunction(() => {
        const cells = [...document.querySelectorAll('[data-test="log-table"] tbody tr td:nth-child(3)')]
        return cells.length > 0 && cells.every((c) => c.textContent.trim() === '修改参数')
      })
      await rows.first().locator('[data-test="log-open"]').click()
      const detail = dialog(admin, 'log-dialog')
      await detail.locator('[data-test="log-detail"]', { hasText: /^1$/ }).waitFor()
      assert.match(await detail.textContent(), /admin/)
      await fontsReady(admin)
      await s.screenshot(admin, 'logs')
    } finally {
      await api.put('/configs', { items: [{ key: 'default_borrow_days', value: '7' }] })
    }
  })

  test('实验室: a lab is created, a taken code refused, and renamed; every settings page fits a phone', async () => {
    const page = await s.open()
    await s.signIn(page, 'admin')
    const code = `LAB-${Date.now() % 1_000_000}`
    await page.goto(s.url('/system/labs'))
    await page.locator('[data-test="lab-table"] [data-test="lab-code"]').first().waitFor()
    const d = dialog(page, 'lab-dialog')

    await page.click('[data-test="add-lab"]')
    await page.waitForFunction(() => document.activeElement?.getAttribute('name') === 'name')
    await d.locator('input[name="name"]').fill('  ')
    await d.locator('input[name="code"]').fill(code)
    await d.locator('input[name="code"]').press('Enter')
    await formError(page, 'lab-dialog', '请填写实验室名称和编码')
    await d.locator('input[name="name"]').fill('植物标本室')
    await d.locator('input[name="code"]').press('Enter')
    await rowWith(page, 'lab-table', 'lab-code', code).waitFor()

    await page.click('[data-test="add-lab"]')
    await d.locator('input[name="name"]').fill('植物标本室二')
    await d.locator('input[name="code"]').fill(code)
    await d.locator('[data-test="save"]').click()
    await formError(page, 'lab-dialog', '实验室编码已存在')
    await d.locator('button', { hasText: '取消' }).click()
    await d.waitFor({ state: 'hidden' })

    await rowWith(page, 'lab-table', 'lab-code', code).locator('[data-test="edit-lab"]').click()
    assert.equal(await d.locator('input[name="name"]').inputValue(), '植物标本室')
    await d.locator('input[name="name"]').fill('植物与菌类标本室')
    await d.locator('[data-test="save"]').click()
    await rowWith(page, 'lab-table', 'lab-name', '植物与菌类标本室').waitFor()
    const saved = (await s.api(page).get('/labs')).items.filter((l) => l.code === code)
    assert.deepEqual(saved.map((l) => l.name), ['植物与菌类标本室'])
    // The header's lab switcher lists the renamed lab without a reload.
    await page.click('[data-test="lab-switcher"]')
    await page.locator('.el-select-dropdown__item', { hasText: '植物与菌类标本室' }).waitFor()
    await page.keyboard.press('Escape')
    await page.locator('.el-message').first().waitFor({ state: 'detached' })
    await fontsReady(page)
    await s.screenshot(page, 'labs')

    await page.setViewportSize(PHONE)
    for (const [path, ready] of [
      ['/system/dicts', '[data-test="dict-table"]'],
      ['/system/logs', '[data-test="log-list"]'],
      ['/system/configs', '[data-test="config-row"]'],
      ['/system/labs', '[data-test="lab-table"]'],
    ]) {
      await page.goto(s.url(path))
      await page.locator(ready).first().waitFor()
      assert.ok(await noHorizontalScroll(page), `${path} scrolls sideways on a phone`)
    }
  })

  test('a teacher is refused the settings pages', async () => {
    const page = await s.open()
    await s.signIn(page, 'teacher')
    await page.goto(s.url('/system/dicts'))
    await page.locator('.layout__main .el-result__title', { hasText: '没有权限' }).waitFor()
  })
})
