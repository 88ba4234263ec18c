// The console's frame as each role meets it: sign-in, the menu tree from the server, sessions
// across reloads and sign-ins elsewhere, pages outside the tree, the lab switcher and the
// phone layout.
import assert from 'node:assert/strict'
import { afterEach, describe, test } from 'node:test'
import { ACCOUNTS, PHONE, stack } from './harness.mjs'

const s = stack()

const SPECIMENS = ['标本管理', ['标本台账']]
const LAB_SPECIMENS = ['标本管理', ['标本台账', '存放位置', '出入库', '盘点']]
const SPECIES = ['物种管理', ['物种资料']]
const BORROWS = ['借阅管理', ['借用单', '赔偿记录', '提醒']]
const SYSTEM = ['系统管理', ['用户', '角色权限', '字典', '操作日志', '参数配置', '数据备份', '实验室']]

// The seeded menu trees: a title is a page, [title, [pages]] a group.
const TREES = {
  super_admin: ['工作台', LAB_SPECIMENS, SPECIES, BORROWS, '统计分析', SYSTEM],
  lab_admin: ['工作台', LAB_SPECIMENS, SPECIES, BORROWS, '统计分析'],
  teacher: ['工作台', SPECIMENS, SPECIES, BORROWS],
  student: ['工作台', SPECIMENS, SPECIES, BORROWS],
}

/** The side menu as shown: page titles, and [group title, [page titles]] for groups. */
function sideMenuOf(page) {
  return page.$$eval('.layout__aside .side-menu > li', (lis) =>
    lis.map((li) =>
      li.classList.contains('el-sub-menu')
        ? [
            li.querySelector(':scope > .el-sub-menu__title').textContent.trim(),
            [...li.querySelectorAll('.el-menu-item')].map((x) => x.textContent.trim()),
          ]
        : li.textContent.trim(),
    ),
  )
}

const noHorizontalScroll = (page) =>
  page.evaluate(() => document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth)

async function messageShown(page, text) {
  await page.waitForSelector(`.el-message:has-text("${text}")`)
}

describe('console frame', () => {
  afterEach(() => s.closeContexts())

  test('the sign-in page, at desktop and phone width', async () => {
    const page = await s.open()
    await page.goto(s.url('/login'))
    await page.waitForSelector('input[name="username"]')
    assert.match(await page.textContent('.signin'), /data\/initial-passwords\.txt/)
    await page.evaluate(() => document.fonts.ready)
    await s.screenshot(page, 'signin')
    // The sign-in page loads only the entry chunk and its own: other pages stay lazy.
    const bytes = await page.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .filter((e) => /\.(js|css)$/.test(new URL(e.name).pathname))
        .reduce((sum, e) => sum + e.decodedBodySize, 0),
    )
    console.log(`# sign-in page: ${(bytes / 1024).toFixed(1)} KiB of JS and CSS (uncompressed)`)
    assert.ok(bytes <= 400 * 1024, `the sign-in page loads ${bytes} bytes of JS and CSS`)

    const phone = await s.open({ viewport: PHONE })
    await phone.goto(s.url('/login'))
    await phone.waitForSelector('input[name="username"]')
    await phone.evaluate(() => document.fonts.ready)
    assert.ok(await noHorizontalScroll(phone), 'the sign-in page scrolls sideways at 390 px')
    await s.screenshot(phone, 'signin-phone')
  })

  test('a wrong password or a blank form shows why, and the form stays', async () => {
    const page = await s.open()
    await page.goto(s.url('/login'))
    await page.click('button[type="submit"]')
    await page.waitForSelector('.signin__error:has-text("请输入用户名和密码")')

    await page.fill('input[name="username"]', 'teacher')
    await page.fill('input[name="password"]', 'not-the-password')
    await page.press('input[name="password"]', 'Enter')
    await page.waitForSelector('.signin__error:has-text("用户名或密码错误")')
    assert.equal(new URL(page.url()).pathname, '/admin/login')
    assert.equal(await page.inputValue('input[name="username"]'), 'teacher')
  })

  for (const [role, tree] of Object.entries(TREES)) {
    test(`${role} sees exactly the menu tree of the role, and the header names the user`, async () => {
      const page = await s.open()
      await s.signIn(page, role)
      assert.deepEqual(await sideMenuOf(page), tree)
      assert.equal((await page.textContent('[data-test="user-name"]')).trim(), ACCOUNTS[role].displayName)
      assert.equal((await page.textContent('[data-test="user-role"]')).trim(), ACCOUNTS[role].roleName)
      if (role === 'super_admin') {
        await page.waitForSelector('[data-test="lab-switcher"]')
        await page.evaluate(() => document.fonts.ready)
        await s.screenshot(page, 'frame')
      } else {
        await page.waitForSelector('[data-test="lab-name"]:has-text("生物标本室")')
        assert.equal(await page.$('[data-test="lab-switcher"]'), null)
      }
    })
  }

  test('a menu entry opens its page; the menu folds to icons', async () => {
    const page = await s.open()
    await s.signIn(page, 'lab_admin')
    await page.click('.side-menu .el-sub-menu__title:has-text("借阅管理")')
    await page.click('.side-menu .el-menu-item:has-text("借用单")')
    await page.waitForURL(/\/admin\/borrows$/)
    assert.equal((await page.textContent('.layout__title')).trim(), '借用单')

    await page.click('[data-test="menu-toggle"]')
    await page.waitForSelector('.side-menu.el-menu--collapse')
    await page.waitForFunction(() => document.querySelector('.layout__aside').getBoundingClientRect().width === 64)
    await page.reload()
    await page.waitForSelector('.side-menu.el-menu--collapse')
  })

  test('a deep link without a session goes through sign-in and back, query included', async () => {
    const page = await s.open()
    await page.goto(s.url('/specimens?q=x'))
    await page.waitForSelector('input[name="username"]')
    assert.equal(new URL(page.url()).pathname, '/admin/login')
    await page.fill('input[name="username"]', ACCOUNTS.teacher.username)
    await page.fill('input[name="password"]', ACCOUNTS.teacher.password)
    await page.press('input[name="password"]', 'Enter')
    await page.waitForURL(/\/admin\/specimens\?q=x$/)
    assert.equal((await page.textContent('.layout__title')).trim(), '标本台账')
  })

  test('a reload and a second tab keep the session', async () => {
    const page = await s.open()
    await s.signIn(page, 'student')
    await page.goto(s.url('/species'))
    await page.reload()
    await page.waitForSelector('.layout__header')
    assert.equal((await page.textContent('.layout__title')).trim(), '物种资料')
    assert.deepEqual(await sideMenuOf(page), TREES.student)

    const second = await page.context().newPage()
    await second.goto(s.url('/borrows'))
    await second.waitForSelector('.layout__header')
    assert.equal((await second.textContent('[data-test="user-name"]')).trim(), ACCOUNTS.student.displayName)
  })

  test('a server that cannot be reached on reload keeps the stored session and menu', async () => {
    const page = await s.open()
    await s.signIn(page, 'lab_admin')
    await page.route('**/api/v1/**', (route) => route.abort('connectionrefused'))
    await page.reload()
    await page.waitForSelector('.layout__header')
    assert.deepEqual(await sideMenuOf(page), TREES.lab_admin)
    assert.equal(new URL(page.url()).pathname, '/admin/')
  })

  test('signing out in one tab signs the other tab out too', async () => {
    const page = await s.open()
    await s.signIn(page, 'teacher')
    const other = await page.context().newPage()
    await other.goto(s.url('/specimens'))
    await other.waitForSelector('.layout__header')
    await page.click('[data-test="user-menu"] .user')
    await page.click('[data-test="sign-out"]')
    await other.waitForSelector('input[name="username"]')
    assert.equal(new URL(other.url()).searchParams.get('redirect'), '/specimens')
  })

  test('a session replaced by a sign-in elsewhere returns to sign-in with a notice', async () => {
    const page = await s.open()
    await s.signIn(page, 'teacher')
    await page.goto(s.url('/species?page=2'))
    await page.waitForSelector('.layout__header')
    await s.login('teacher')
    await page.reload()
    await messageShown(page, '登录已失效')
    await page.waitForSelector('input[name="username"]')
    const url = new URL(page.url())
    assert.equal(url.pathname, '/admin/login')
    assert.equal(url.searchParams.get('redirect'), '/species?page=2')
    assert.equal(await page.evaluate(() => localStorage.getItem('varrowdesk.session')), null)
  })

  test('a disabled account returns to sign-in with the server\'s notice', async () => {
    const page = await s.open()
    await s.signIn(page, 'student')
    const admin = s.api('admin')
    const student = (await admin.get('/users')).items.find((u) => u.username === 'student')
    const body = { display_name: student.display_name, role_code: student.role_code, lab_id: student.lab_id, class_name: student.class_name }
    await admin.put(`/users/${student.id}`, { ...body, enabled: false })
    try {
      await page.goto(s.url('/borrows'))
      await messageShown(page, '账号已停用')
      await page.waitForSelector('input[name="username"]')
      assert.equal(new URL(page.url()).searchParams.get('redirect'), '/borrows')
    } finally {
      await admin.put(`/users/${student.id}`, { ...body, enabled: true })
    }
  })

  test('sign-out ends the session on the server', async () => {
    const page = await s.open()
    await s.signIn(page, 'lab_admin')
    const api = s.api(page)
    await api.get('/auth/me')
    await page.click('[data-test="user-menu"] .user')
    await page.click('[data-test="sign-out"]')
    await page.waitForSelector('input[name="username"]')
    assert.equal(new URL(page.url()).searchParams.get('redirect'), null)
    await assert.rejects(api.get('/auth/me'), (e) => e.status === 401)
  })

  test('an unknown path shows the 404 page, a page outside the tree 没有权限', async () => {
    const page = await s.open()
    await s.signIn(page, 'teacher')
    const cases = [
      ['/no-such-page', '页面不存在'],
      ['/specimens/12/nothing', '页面不存在'],
      ['/system/users', '没有权限'],
      ['/stats', '没有权限'],
      ['/locations', '没有权限'],
      ['/specimens/new', null],
      ['/borrows/new', null],
    ]
    for (const [path, title] of cases) {
      await page.goto(s.url(path))
      await page.waitForSelector('.layout__main')
      await page.waitForSelector('.layout__main > *')
      const shown = await page.$$eval('.layout__main .el-result__title', (els) => els.map((e) => e.textContent.trim()))
      assert.deepEqual(shown, title ? [title] : [], `${path}`)
    }
  })

  test('the lab switcher sends X-Lab-Id on every call and is kept across reloads', async () => {
    const page = await s.open()
    await s.signIn(page, 'admin')
    const labs = await s.api(page).get('/labs')
    const lab = labs.items[0]
    const seen = []
    page.on('request', (r) => {
      if (r.url().includes('/api/v1/')) seen.push([new URL(r.url()).pathname, r.headers()['x-lab-id'] ?? null])
    })
    await page.click('[data-test="lab-switcher"]')
    await page.click(`.el-select-dropdown__item:has-text("${lab.name}")`)
    await page.reload()
    await page.waitForSelector('.layout__header')
    await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.includes('/api/v1/labs')))
    const afterReload = seen.filter(([p]) => p === '/api/v1/auth/me' || p === '/api/v1/labs')
    assert.ok(afterReload.length >= 2, JSON.stringify(seen))
    assert.ok(afterReload.every(([, h]) => h === String(lab.id)), JSON.stringify(afterReload))
    await page.waitForSelector(`[data-test="lab-switcher"] .el-select__selected-item:has-text("${lab.name}")`)

    seen.length = 0
    await page.click('[data-test="lab-switcher"]')
    await page.click('.el-select-dropdown__item:has-text("全部实验室")')
    await page.reload()
    await page.waitForSelector('.layout__header')
    await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.includes('/api/v1/labs')))
    assert.ok(seen.length >= 1 && seen.every(([, h]) => h === null), JSON.stringify(seen))
  })

  test('at phone width the menu is a drawer and nothing scrolls sideways', async () => {
    const page = await s.open({ viewport: PHONE })
    await s.signIn(page, 'student')
    assert.equal(await page.$('.layout__aside'), null)
    assert.ok(await noHorizontalScroll(page), 'the frame scrolls sideways at 390 px')
    await page.click('[data-test="menu-toggle"]')
    await page.waitForSelector('.el-drawer .side-menu')
    await page.waitForTimeout(400)
    await s.screenshot(page, 'frame-phone')
    await page.click('.el-drawer .el-sub-menu__title:has-text("物种管理")')
    await page.click('.el-drawer .el-menu-item:has-text("物种资料")')
    await page.waitForURL(/\/admin\/species$/)
    await page.waitForSelector('.el-drawer', { state: 'hidden' })
    assert.ok(await noHorizontalScroll(page))
  })
})
