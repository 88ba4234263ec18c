// 用户 and 角色权限 as the super administrator works them: an account made through the form
// (and what its role then sees), a class imported from a spreadsheet's CSV with two bad lines,
// a password set for a student who then signs in with it, and the students' 提交借用 taken
// away so that the server refuses their next borrow order.
import assert from 'node:assert/strict'
import { afterEach, describe, test } from 'node:test'
import { PHONE, stack } from './harness.mjs'

const s = stack()

const visible = (page, name) => page.locator(`[data-test="${name}"]:visible`)
const userRow = (page, username) => page.locator('[data-test="user-table"] tbody tr', { hasText: username })
const noHorizontalScroll = (page) =>
  page.evaluate(() => document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth)
const messageShown = (page, text) => page.locator('.el-message', { hasText: text }).first().waitFor()

async function pick(page, select, label) {
  await select.click()
  await page.locator('.el-select-dropdown__item:visible', { hasText: label }).first().click()
}

/** Signs a user in through the form of a fresh page and waits for the frame. */
async function signInAs(username, password) {
  const page = await s.open()
  await page.goto(s.url('/login'))
  await page.fill('input[name="username"]', username)
  await page.fill('input[name="password"]', password)
  await page.press('input[name="password"]', 'Enter')
  await page.waitForSelector('.layout__header')
  return page
}

async function openUsers() {
  const page = await s.open()
  await s.signIn(page, 'admin', { path: '/system/users' })
  await userRow(page, 'labadmin').waitFor()
  return page
}

describe('用户', () => {
  afterEach(() => s.closeContexts())

  test('a teacher made through the form signs in and sees no 系统管理', async () => {
    const page = await openUsers()
    await page.click('[data-test="add-user"]')
    const d = visible(page, 'user-dialog')
    // The username field has the focus as the dialog opens.
    await page.waitForFunction(() => document.activeElement?.name === 'username')
    await page.keyboard.type('teacher')
    await d.locator('input[name="display_name"]').fill('王老师')
    await pick(page, d.locator('[data-test="user-role"]'), '教师')
    await d.locator('input[name="password"]').fill('wang2025')
    await d.locator('[data-test="save"]').click()
    // A taken username is caught before sending; the form keeps the rest.
    await d.locator('[data-test="form-error"]', { hasText: '用户名「teacher」已存在' }).waitFor()
    await d.locator('input[name="username"]').fill('wangteacher')
    await d.locator('input[name="password"]').press('Enter')
    await messageShown(page, '用户已新增')
    const row = userRow(page, 'wangteacher')
    await row.waitFor()
    assert.match((await row.textContent()).replace(/\s+/g, ''), /wangteacher王老师教师生物标本室—启用/)
    await page.locator('.el-message').first().waitFor({ state: 'detached' })
    await page.mouse.move(1000, 20)
    await page.evaluate(() => document.activeElement?.blur())
    await page.waitForFunction(() => document.getAnimations().length === 0)
    await page.evaluate(() => document.fonts.ready)
    await s.screenshot(page, 'users')

    // The role filter keeps the teachers; cleared, every account is back.
    const shownRoles = () => page.$$eval('[data-test="user-table"] tbody tr .el-tag:not([data-test])', (els) => els.map((e) => e.textContent.trim()))
    await pick(page, page.locator('[data-test="filter-role"]'), '教师')
    await page.waitForURL(/role=teacher/)
    await userRow(page, 'labadmin').waitFor({ state: 'detached' })
    assert.ok((await shownRoles()).every((r) => r === '教师'))
    assert.equal(await userRow(page, 'wangteacher').count(), 1)
    await page.locator('[data-test="filter-role"]').hover()
    await page.locator('[data-test="filter-role"] .el-select__clear').click()
    await page.waitForURL((u) => !u.search.includes('role='))
    await userRow(page, 'labadmin').waitFor()

    const made = (await s.api(page).get('/users')).items.find((u) => u.username === 'wangteacher')
    assert.deepEqual([made.display_name, made.role_code, made.lab_id, made.enabled], ['王老师', 'teacher', 1, true])

    const teacher = await signInAs('wangteacher', 'wang2025')
    await teacher.locator('.layout__aside .side-menu', { hasText: '借阅管理' }).waitFor()
    assert.doesNotMatch(await teacher.textContent('.layout__aside .side-menu'), /系统管理|用户|角色权限/)
    await teacher.goto(s.url('/system/users'))
    await teacher.getByText('没有权限').first().waitFor()
  })

  test('a class of 30 is imported from a CSV file with a BOM; the two bad lines are reported and the 28 others exist', async () => {
    const page = await openUsers()
    // Another administrator takes a username of the list after this page loaded its accounts:
    // only the server can refuse that line.
    await s.api(page).post('/users', { username: 'c7s29', password: 'other123', display_name: '别班同学', role_code: 'student', lab_id: 1, class_name: '高二(1)班' })

    const lines = ['用户名,姓名,班级,密码']
    for (let n = 1; n <= 28; n++) {
      const id = `c7s${String(n).padStart(2, '0')}`
      lines.push(n === 5 ? `${id},"欧阳,娜娜",高一(7)班,pw${id}` : `${id},学生${n},高一(7)班,pw${id}`)
      if (n === 10) lines.push('')
    }
    lines.push('c7s03,重名同学,高一(7)班,pwdup', 'c7s29,晚到同学,高一(7)班,pwlate')
    const csv = Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from(lines.join('\r\n') + '\r\n')])

    await page.click('[data-test="import-users"]')
    const d = visible(page, 'import-dialog')
    await d.locator('[data-test="import-file"] input[type="file"]').setInputFiles({ name: '高一7班.csv', mimeType: 'text/csv', buffer: csv })
    await d.locator('[data-test="import-summary"]', { hasText: '共 30 行：可以导入 29 行，有问题 1 行' }).waitFor()
    assert.equal(await d.locator('.el-select__selected-item:not(.is-hidden)', { hasText: '学生' }).count(), 1)
    await d.locator('[data-test="import-start"]').click()
    await d.locator('[data-test="import-summary"]', { hasText: '成功 28 行，失败 2 行' }).waitFor()

    const results = await d.locator('[data-test="import-table"] .el-table__body tr').evaluateAll((trs) =>
      trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())),
    )
    assert.equal(results.length, 30)
    // The failed lines come first. The blank line after the tenth student shifts the later
    // line numbers by one.
    assert.ok(results.slice(2).every((r) => r.at(-1) === '成功'), JSON.stringify(results))
    assert.deepEqual(results.slice(0, 2), [
      ['31', 'c7s03', '重名同学', '高一(7)班', '未发送：用户名与第 4 行重复'],
      ['32', 'c7s29', '晚到同学', '高一(7)班', '用户名已存在或角色不正确'],
    ])

    const mine = (await s.api(page).get('/users')).items.filter((u) => /^c7s\d+$/.test(u.username))
    const imported = mine.filter((u) => u.username !== 'c7s29')
    assert.equal(imported.length, 28)
    assert.ok(imported.every((u) => u.role_code === 'student' && u.lab_id === 1 && u.class_name === '高一(7)班' && u.enabled))
    assert.equal(imported.find((u) => u.username === 'c7s05').display_name, '欧阳,娜娜')
    assert.equal(imported.find((u) => u.username === 'c7s03').display_name, '学生3')
    assert.equal(mine.find((u) => u.username === 'c7s29').display_name, '别班同学')

    await page.evaluate(() => document.fonts.ready)
    await s.screenshot(page, 'users-import')
    await d.locator('[data-test="import-close"]').click()
    await userRow(page, 'c7s28').waitFor()
  })

  test('a password set in the edit dialog is the one the student signs in with', async () => {
    const page = await openUsers()
    await s.api(page).post('/users', { username: 'c8s01', password: 'first111', display_name: '陈同学', role_code: 'student', lab_id: 1, class_name: '高一(8)班' })
    await page.click('button[aria-label="刷新"]')
    await page.fill('input[name="q"]', 'c8s01')
    await page.press('input[name="q"]', 'Enter')
    await page.waitForURL(/q=c8s01/)
    await userRow(page, 'c8s01').locator('[data-test="edit-user"]').click()
    const d = visible(page, 'user-dialog')
    assert.equal(await d.locator('input[name="display_name"]').inputValue(), '陈同学')
    assert.equal(await d.locator('input[name="class_name"]').inputValue(), '高一(8)班')
    await d.locator('input[name="password"]').fill('second222')
    await d.locator('[data-test="save"]').click()
    await messageShown(page, '用户已修改')

    const student = await signInAs('c8s01', 'second222')
    assert.match(await student.textContent('.layout__header'), /陈同学/)
    // The rest of the account is as it was.
    const after = (await s.api(page).get('/users')).items.find((u) => u.username === 'c8s01')
    assert.deepEqual([after.display_name, after.class_name, after.lab_id, after.enabled], ['陈同学', '高一(8)班', 1, true])
  })
})

describe('用户 import stopped', () => {
  afterEach(() => s.closeContexts())

  test('closing the import mid-way stops after the line being sent and names the lines that went through', async () => {
    const page = await openUsers()
    // The first account's answer is held until the dialog has been closed.
    let release
    const held = new Promise((r) => (release = r))
    let posts = 0
    await page.route('**/api/v1/users', async (route) => {
      if (route.request().method() === 'POST' && ++posts === 1) await held
      await route.continue()
    })
    await page.click('[data-test="import-users"]')
    const d = visible(page, 'import-dialog')
    await d.locator('textarea[name="csv"]').fill('username,display_name,class_name,password\nc9s01,甲,高一(9)班,pw1\nc9s02,乙,高一(9)班,pw2\nc9s03,丙,高一(9)班,pw3')
    await d.locator('[data-test="import-start"]').click()
    await d.locator('[data-test="import-result"]', { hasText: '导入中…' }).waitFor()
    await d.locator('.el-dialog__headerbtn').click()
    await d.waitFor({ state: 'hidden' })
    release()

    const box = page.locator('.el-message-box', { hasText: '批量导入已停止' })
    await box.waitFor()
    assert.equal((await box.locator('.el-message-box__message').textContent()).trim(), '导入已停止：已导入第 2 行（1 行）；第 3–4 行未发送。')
    assert.equal(posts, 1)
    const names = (await s.api(page).get('/users')).items.map((u) => u.username).filter((n) => n.startsWith('c9s'))
    assert.deepEqual(names, ['c9s01'])
  })
})

describe('角色权限', () => {
  afterEach(() => s.closeContexts())

  test('students lose 提交借用: a student signing in afresh is refused a borrow order', async () => {
    const page = await s.open()
    await s.signIn(page, 'admin', { path: '/system/roles' })
    const adminApi = s.api(page)
    const { roles, menus } = await adminApi.get('/roles')
    const student = roles.find((r) => r.code === 'student')
    const apply = menus.find((m) => m.perm === 'borrow.apply')
    assert.ok(student.menu_ids.includes(apply.id))

    try {
      await page.click('[data-test="role-tab-student"]')
      // Every row is listed, the permission-only ones too, and the grants made at every start
      // are named.
      const tree = page.locator('[data-test="role-menu-tree"]')
      await tree.locator('[data-perm="borrow.apply"]').waitFor()
      assert.equal(await tree.locator('[data-perm]').count(), menus.length)
      assert.match(await page.textContent('[data-test="restored-note"]'), /学生：「赔偿记录」（compensation\.view）、「提醒」（alert\.view）/)

      await tree.locator('.el-tree-node__content', { has: page.locator('[data-perm="borrow.apply"]') }).locator('.el-checkbox').click()
      await page.locator('[data-test="role-diff"]', { hasText: '新增 0 项，取消 1 项' }).waitFor()
      await page.mouse.move(720, 880)
      await page.evaluate(() => document.activeElement?.blur())
      // The unticked box fades out.
      await page.waitForFunction(() => document.getAnimations().length === 0)
      await page.evaluate(() => document.fonts.ready)
      await s.screenshot(page, 'roles')
      await page.click('[data-test="save-role"]')
      await messageShown(page, '「学生」的权限已保存')
      await page.locator('[data-test="role-diff"]', { hasText: '与已保存的一致' }).waitFor()

      const saved = (await adminApi.get('/roles')).roles.find((r) => r.code === 'student')
      assert.deepEqual([...saved.menu_ids].sort((a, b) => a - b), student.menu_ids.filter((id) => id !== apply.id).sort((a, b) => a - b))

      await s.login('student')
      const refused = await s
        .api('student')
        .post('/borrows', { item_ids: [1], purpose: '课堂观察' })
        .then(() => null, (e) => e)
      assert.deepEqual([refused?.status, refused?.body?.error], [403, '没有权限'])

      // Nor does the console offer it any more after the student's next sign-in.
      const studentPage = await s.open()
      await s.signIn(studentPage, 'student', { path: '/borrows/new' })
      await studentPage.locator('[data-test="apply-not-allowed"]').waitFor()
      await studentPage.goto(s.url('/borrows'))
      await studentPage.locator('.borrows, .el-table, .el-empty').first().waitFor()
      await studentPage.waitForLoadState('networkidle')
      assert.equal(await studentPage.locator('[data-test="to-apply"]').count(), 0)
    } finally {
      // Other specs borrow as the student: the grant goes back whatever happened here.
      await s.login('admin')
      await s.api('admin').put(`/roles/${student.id}/menus`, { menu_ids: student.menu_ids })
    }
  })
})

describe('用户 and 角色权限 on a phone', () => {
  afterEach(() => s.closeContexts())

  test('neither page scrolls sideways at 390 px', async () => {
    const page = await s.open({ viewport: PHONE })
    await s.signIn(page, 'admin', { path: '/system/users' })
    await userRow(page, 'labadmin').waitFor()
    assert.ok(await noHorizontalScroll(page), 'the users page scrolls sideways at 390 px')
    await page.click('[data-test="import-users"]')
    await visible(page, 'import-dialog').locator('textarea[name="csv"]').fill('用户名,姓名,班级,密码\nx1,某某,高一(1)班,\nx2,某某二,高一(1)班,pw')
    await visible(page, 'import-dialog').locator('[data-test="import-summary"]', { hasText: '可以导入 1 行' }).waitFor()
    assert.ok(await noHorizontalScroll(page), 'the import dialog scrolls sideways at 390 px')

    await page.goto(s.url('/system/roles'))
    await page.locator('[data-test="role-menu-tree"] [data-perm="borrow.apply"]').waitFor()
    assert.ok(await noHorizontalScroll(page), 'the roles page scrolls sideways at 390 px')
  })
})
