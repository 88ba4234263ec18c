// 数据备份 and attachments. A super administrator makes a backup, downloads it, changes the data,
// and restores the backup behind the dialog that wants its name typed; the console signs out
// with the reason, and once signed in again the change is gone. A lab administrator files a
// photo on a stocktake, sees its thumbnail and preview, and downloads it byte for byte.
//
// The restore replaces the whole database that every spec file of the run shares: it restores
// a backup this file takes at the start of that same test, so the data is as the file found
// it (plus the operation log's row of the restore). Sessions live outside the database and
// survive; only the administrator's own browser session is ended by the console.
import assert from 'node:assert/strict'
import { readFileSync, statSync } from 'node:fs'
import { afterEach, describe, test } from 'node:test'
import { DESKTOP, PHONE, stack } from './harness.mjs'

const s = stack()

const noHorizontalScroll = (page) =>
  page.evaluate(() => document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth)

async function calm(page) {
  await page.mouse.move(DESKTOP.width - 10, DESKTOP.height - 10)
  await page.evaluate(() => document.activeElement?.blur())
  await page.evaluate(() => document.fonts.ready)
}

/** Fonts loaded and every transition (a dialog opening, a message leaving) over. */
async function settled(page) {
  await page.evaluate(() => document.fonts.ready)
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'))
}

/** A small picture of a specimen label, drawn in the browser: a PNG to attach. */
async function specimenPhoto(context) {
  const page = await context.newPage()
  await page.setViewportSize({ width: 320, height: 220 })
  await page.setContent(`<body style="margin:0;background:#f4f1e8">
    <svg width="320" height="220" xmlns="http://www.w3.org/2000/svg">
      <rect x="10" y="10" width="300" height="200" rx="12" fill="#fffdf6" stroke="#c9b98f"/>
      <path d="M70 170 C 60 110, 110 50, 170 40 C 175 100, 140 160, 70 170 Z" fill="#4f8a4b"/>
      <path d="M70 170 L 160 55" stroke="#2f5d2c" stroke-width="3" fill="none"/>
      <text x="190" y="90" font-size="20" fill="#334">银杏叶</text>
      <text x="190" y="120" font-size="13" fill="#667">Ginkgo biloba</text>
      <text x="190" y="150" font-size="12" fill="#889">盘点实拍</text>
    </svg></body>`)
  const png = await page.screenshot({ clip: { x: 0, y: 0, width: 320, height: 220 } })
  await page.close()
  return png
}

describe('数据备份与附件', () => {
  afterEach(() => s.closeContexts())

  test('a stocktake carries an image: thumbnail, preview, download byte for byte', async () => {
    const page = await s.open()
    const photo = await specimenPhoto(page.context())
    await s.signIn(page, 'lab_admin')
    const { id } = await s.api(page).post('/stocktakes', { title: '附件测试盘点' })

    await page.goto(s.url(`/stocktakes/${id}`))
    const files = page.locator('[data-test="stocktake-attachments"]')
    await files.getByText('还没有附件').waitFor()
    await page.setInputFiles('[data-test="attachment-input"]', { name: '银杏叶实拍.png', mimeType: 'image/png', buffer: photo })
    const row = files.locator('[data-test="attachment-row"]', { hasText: '银杏叶实拍.png' })
    await row.waitFor()
    // Filed under the stocktake, as the server lists it.
    const listed = await s.api(page).get(`/files?biz_type=stocktake&biz_id=${id}`)
    assert.deepEqual(listed.items.map((f) => [f.file_name, f.content_type]), [['银杏叶实拍.png', 'image/png']])

    // The thumbnail comes through the client (the file needs the token), and opens the preview.
    await row.locator('[data-test="attachment-thumb"] img').waitFor()
    assert.equal(await row.locator('[data-test="attachment-thumb"] img').evaluate((img) => img.naturalWidth), 320)
    await row.locator('[data-test="attachment-thumb"]').click()
    await page.waitForFunction(() => document.querySelector('[data-test="attachment-image"]')?.naturalWidth === 320)
    await settled(page)
    await s.screenshot(page, 'attachments')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-test="attachment-image"]', { state: 'hidden' })

    const [download] = await Promise.all([page.waitForEvent('download'), row.locator('[data-test="attachment-download"]').click()])
    assert.equal(download.suggestedFilename(), '银杏叶实拍.png')
    assert.deepEqual(readFileSync(await download.path()), photo)
  })

  test('a backup is made, downloaded and restored: the change since is gone and the console signs out with the reason', async () => {
    const page = await s.open()
    await s.signIn(page, 'admin', { path: '/system/backups' })
    await page.waitForSelector('[data-test="backup-create"]')
    const before = (await s.api(page).get('/backups')).items.map((b) => b.name)

    await page.click('[data-test="backup-create"]')
    // The button stays busy until the server answers; then the new file heads the list.
    const first = page.locator('[data-test="backup-table"] tbody tr').first()
    await page.waitForFunction(
      (known) => {
        const name = document.querySelector('[data-test="backup-table"] tbody tr [data-test="backup-name"]')?.textContent?.trim()
        return name && !known.includes(name)
      },
      before,
    )
    const name = (await first.locator('[data-test="backup-name"]').textContent()).trim()
    assert.match(name, /^specimen-\d{8}-\d{6}(-\d+)?\.dump$/)
    const listed = (await s.api(page).get('/backups')).items.find((b) => b.name === name)
    assert.ok(listed && listed.size > 0, `${name} is not listed by the server`)
    assert.equal(await page.locator('[data-test="backup-create"]').isDisabled(), false)

    // Downloaded through the client: the whole file, under its own name.
    const [download] = await Promise.all([page.waitForEvent('download'), first.locator('[data-test="backup-download"]').click()])
    assert.equal(download.suggestedFilename(), name)
    assert.equal(statSync(await download.path()).size, listed.size)

    // At phone width the list becomes cards and nothing scrolls sideways.
    await page.setViewportSize(PHONE)
    await page.waitForSelector('[data-test="backup-cards"] [data-test="backup-row"]')
    assert.ok(await noHorizontalScroll(page), 'the backup list scrolls sideways at 390 px')
    await page.setViewportSize(DESKTOP)
    await page.waitForSelector('[data-test="backup-table"]')
    await page.locator('.el-message').waitFor({ state: 'detached' })
    await calm(page)
    await s.screenshot(page, 'backups')

    // A change after the backup.
    const lab = { name: '还原前新建的实验室', code: `RST${Date.now() % 1_000_000}` }
    await s.api(page).post('/labs', lab)
    assert.ok((await s.api(page).get('/labs')).items.some((l) => l.code === lab.code))

    await page.locator('[data-test="backup-table"] tbody tr', { hasText: name }).locator('[data-test="backup-restore"]').click()
    const dialog = page.locator('[data-test="restore-dialog"]')
    await dialog.waitFor()
    assert.equal((await dialog.locator('[data-test="restore-name"]').textContent()).trim(), name)
    const submit = dialog.locator('[data-test="restore-submit"]')
    assert.equal(await submit.isDisabled(), true)
    // The field has the focus as the dialog opens; half the name (or a near miss) is not enough.
    await page.waitForFunction(() => document.activeElement?.getAttribute('name') === 'confirm')
    await page.keyboard.type(name.slice(0, 12))
    assert.equal(await submit.isDisabled(), true)
    await settled(page)
    await s.screenshot(page, 'backup-restore')
    await dialog.locator('input[name="confirm"]').fill(`${name} `)
    assert.equal(await submit.isDisabled(), true)
    await dialog.locator('input[name="confirm"]').fill(name)
    assert.equal(await submit.isDisabled(), false)
    await submit.click()

    const notice = page.locator('[data-test="signin-notice"]')
    await notice.waitFor()
    assert.equal((await notice.textContent()).trim(), `数据已恢复到备份 ${name}，请重新登录`)
    assert.match(new URL(page.url()).pathname, /\/admin\/login$/)

    await s.signIn(page, 'admin')
    assert.equal(await page.locator('[data-test="signin-notice"]').count(), 0)
    const labs = (await s.api(page).get('/labs')).items
    assert.ok(!labs.some((l) => l.code === lab.code), 'the lab made after the backup survived the restore')
    // The restore itself is logged, in the restored data.
    const logs = (await s.api(page).get(`/logs?q=${encodeURIComponent(name)}`)).items
    assert.ok(logs.some((l) => l.action === '还原备份' && l.detail === name))
  })
})
