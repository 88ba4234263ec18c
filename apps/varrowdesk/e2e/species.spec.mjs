// 物种资料 as a lab administrator keeps it and a student reads it: the catalog's taxon tree,
// a new species-rank taxon under a catalog genus and a species under that, the server's
// refusals of deletes, the search, and a student's attempt to write ending in 没有权限.
import assert from 'node:assert/strict'
import { afterEach, describe, test } from 'node:test'
import { PHONE, stack } from './harness.mjs'

const s = stack()

const dialog = (page, name) => page.locator(`[data-test="${name}"]:visible`)
const formError = (page, name, text) => dialog(page, name).locator('[data-test="form-error"]', { hasText: text }).waitFor()
const messageShown = (page, text) => page.locator('.el-message', { hasText: text }).first().waitFor()
const speciesRows = (page) => page.locator('[data-test="species-table"] .el-table__body > tbody > tr.el-table__row')
const speciesRow = (page, text) => speciesRows(page).filter({ hasText: text })
const noHorizontalScroll = (page) =>
  page.evaluate(() => document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth)

/** Filters the tree by a name and picks the taxon shown with `zh` and `latin`. */
async function pickTaxon(page, zh, latin) {
  const filter = page.locator('input[aria-label="筛选分类"]')
  await filter.fill(latin)
  const node = page.locator('[data-test="taxon-tree"] .taxon-node', { hasText: zh }).filter({ hasText: latin }).first()
  await node.click()
  await page.locator('[data-test="taxon-picked"]', { hasText: latin }).waitFor()
  await filter.fill('')
}

function countWrites(page) {
  const seen = []
  page.on('request', (r) => {
    if (r.url().includes('/api/v1/') && r.method() !== 'GET') seen.push(`${r.method()} ${new URL(r.url()).pathname}`)
  })
  return seen
}

async function confirmDelete(page) {
  await page.click('[data-test="delete-taxon"]')
  const box = page.locator('.el-message-box', { hasText: '删除分类' })
  await box.locator('.el-button--danger').click()
  await box.waitFor({ state: 'hidden' })
}

describe('物种资料', () => {
  afterEach(() => s.closeContexts())

  test('a lab administrator adds a taxon under the catalog and a species under it, edits and finds it', async () => {
    const page = await s.open()
    await s.signIn(page, 'lab_admin', { path: '/species' })
    await page.locator('[data-test="taxon-tree"] .taxon-node', { hasText: '动物界' }).first().waitFor()
    const writes = countWrites(page)

    // The catalog genus 鲫属: its species are the server's taxon filter.
    await pickTaxon(page, '鲫属', 'Carassius')
    await page.waitForURL(/taxon=\d+/)
    // The unfiltered list shows this species too: wait for the filtered one to replace it.
    await page.waitForFunction(() => {
      const rows = document.querySelectorAll('[data-test="species-table"] .el-table__body > tbody > tr.el-table__row')
      return rows.length === 1 && rows[0].textContent.includes('Carassius auratus')
    })

    // Add the rank below (种): a blank Latin name is stopped before sending.
    await page.click('[data-test="add-child"]')
    const taxonDialog = dialog(page, 'taxon-dialog')
    assert.match(await taxonDialog.textContent(), /上级鲫属 Carassius/)
    assert.match(await taxonDialog.locator('.el-dialog__title').textContent(), /新增种/)
    await taxonDialog.locator('input[name="name_zh"]').fill('银鲫')
    await taxonDialog.locator('[data-test="save"]').click()
    await formError(page, 'taxon-dialog', '请填写学名')
    assert.deepEqual(writes, [])
    await taxonDialog.locator('input[name="name_latin"]').fill('Carassius gibelio')
    await taxonDialog.locator('[data-test="save"]').click()
    await messageShown(page, '分类已新增')
    // The new taxon is picked; nothing can go below a species.
    await page.locator('[data-test="taxon-picked"]', { hasText: 'Carassius gibelio' }).waitFor()
    assert.equal(await page.locator('[data-test="add-child"]').isDisabled(), true)

    // The same name under the same genus again: the server's refusal, the form kept.
    await pickTaxon(page, '鲫属', 'Carassius')
    await page.click('[data-test="add-child"]')
    await taxonDialog.locator('input[name="name_latin"]').fill('Carassius gibelio')
    await taxonDialog.locator('[data-test="save"]').click()
    await formError(page, 'taxon-dialog', '该分类已存在')
    assert.equal(await taxonDialog.locator('input[name="name_latin"]').inputValue(), 'Carassius gibelio')
    await taxonDialog.locator('button', { hasText: '取消' }).click()

    // A species under the new taxon starts from its names and its link.
    await pickTaxon(page, '银鲫', 'Carassius gibelio')
    await page.click('[data-test="add-species"]')
    const speciesDialog = dialog(page, 'species-dialog')
    assert.equal(await speciesDialog.locator('input[name="name_zh"]').inputValue(), '银鲫')
    assert.equal(await speciesDialog.locator('input[name="name_latin"]').inputValue(), 'Carassius gibelio')
    assert.match(await speciesDialog.locator('[data-test="species-taxon"]').textContent(), /银鲫 Carassius gibelio/)
    await speciesDialog.locator('textarea[name="morphology"]').fill('体侧扁而高，背部隆起，体色银灰。')
    await speciesDialog.locator('[data-test="save"]').click()
    await messageShown(page, '物种已新增')
    await speciesRow(page, 'Carassius gibelio').waitFor()
    assert.match(await speciesRow(page, 'Carassius gibelio').textContent(), /鲤科 › 鲫属/)

    // Edit: the Chinese name is required; then the distribution is saved.
    await speciesRow(page, 'Carassius gibelio').locator('[data-test="edit-species"]').click()
    await speciesDialog.locator('input[name="name_zh"]').fill(' ')
    await speciesDialog.locator('[data-test="save"]').click()
    await formError(page, 'species-dialog', '请填写中文名')
    await speciesDialog.locator('input[name="name_zh"]').fill('银鲫')
    await speciesDialog.locator('textarea[name="distribution"]').fill('我国各地江河湖泊。')
    await speciesDialog.locator('[data-test="save"]').click()
    await messageShown(page, '物种已修改')
    await speciesRow(page, 'Carassius gibelio').locator('.el-table__expand-icon').click()
    await page.locator('.species-page__texts', { hasText: '我国各地江河湖泊。' }).waitFor()

    // Deletes the server refuses: a taxon with a species, a genus with children.
    await pickTaxon(page, '银鲫', 'Carassius gibelio')
    await confirmDelete(page)
    await messageShown(page, '该分类下仍有物种，不能删除')
    await pickTaxon(page, '鲫属', 'Carassius')
    await confirmDelete(page)
    await messageShown(page, '请先删除下级分类')

    // An empty taxon goes: a genus added under 鲤科 and deleted again.
    await pickTaxon(page, '鲤科', 'Cyprinidae')
    await page.click('[data-test="add-child"]')
    assert.match(await taxonDialog.locator('.el-dialog__title').textContent(), /新增属/)
    await taxonDialog.locator('input[name="name_latin"]').fill('Probegenus')
    await taxonDialog.locator('[data-test="save"]').click()
    await page.locator('[data-test="taxon-picked"]', { hasText: 'Probegenus' }).waitFor()
    await confirmDelete(page)
    await messageShown(page, '分类已删除')
    await page.locator('[data-test="taxon-picked"]', { hasText: 'Cyprinidae' }).waitFor()
    // The tree is read again after the delete: its node goes once the answer is in.
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-test="taxon-tree"] .taxon-node')].every((n) => !n.textContent.includes('Probegenus')),
    )
    const taxa = (await s.api(page).get('/taxa')).items
    assert.equal(taxa.filter((t) => t.name_latin === 'Probegenus').length, 0)

    // A family keeps the species anywhere beneath it.
    await speciesRow(page, 'Carassius gibelio').waitFor()
    await speciesRow(page, 'Cyprinus carpio').waitFor()

    // The search is the server's, over both names; it lives in the address.
    await page.locator('[data-test="taxon-filter"] .el-tag__close').click()
    await page.waitForFunction(() => !location.search.includes('taxon='))
    await page.fill('input[name="q"]', 'GIBELIO')
    await page.press('input[name="q"]', 'Enter')
    await page.waitForURL(/q=GIBELIO/)
    await page.waitForFunction(() => document.querySelectorAll('[data-test="species-table"] tr.el-table__row').length === 1)
    assert.match(await speciesRows(page).first().textContent(), /银鲫/)

    // The screenshot: the catalog's 鲤科 with its species.
    await page.fill('input[name="q"]', '')
    await page.press('input[name="q"]', 'Enter')
    await pickTaxon(page, '鲤科', 'Cyprinidae')
    await speciesRow(page, 'Cyprinus carpio').waitFor()
    // The notices of the steps above go first (3 s each).
    await page.waitForFunction(() => !document.querySelector('.el-message'), null, { timeout: 30_000 })
    await page.mouse.move(720, 880)
    await page.evaluate(() => document.activeElement?.blur())
    // The focus ring fades over 0.2 s.
    await page.waitForFunction(() => !document.querySelector('.el-input__wrapper.is-focus'))
    await page.waitForTimeout(300)
    await page.evaluate(() => document.fonts.ready)
    await s.screenshot(page, 'species')
  })

  test('a student browses the species; a write is tried and ends in the server\'s refusal', async () => {
    const page = await s.open({ viewport: PHONE })
    await s.signIn(page, 'student', { path: '/species?q=%E9%B2%AB' })
    await speciesRow(page, 'Carassius auratus').waitFor()
    assert.ok(await noHorizontalScroll(page), 'the species page scrolls sideways at 390 px')

    await page.click('[data-test="add-species"]')
    const speciesDialog = dialog(page, 'species-dialog')
    await speciesDialog.locator('input[name="name_zh"]').fill('学生试填')
    await speciesDialog.locator('input[name="name_latin"]').fill('Studentia probans')
    await speciesDialog.locator('[data-test="save"]').click()
    await formError(page, 'species-dialog', '没有权限')
    assert.equal(await speciesDialog.locator('input[name="name_zh"]').inputValue(), '学生试填')
    await speciesDialog.locator('button', { hasText: '取消' }).click()

    await page.click('[data-test="add-kingdom"]')
    const taxonDialog = dialog(page, 'taxon-dialog')
    await taxonDialog.locator('input[name="name_latin"]').fill('Studentia')
    await taxonDialog.locator('[data-test="save"]').click()
    await formError(page, 'taxon-dialog', '没有权限')
    await taxonDialog.locator('button', { hasText: '取消' }).click()

    await page.fill('input[name="q"]', '')
    await page.press('input[name="q"]', 'Enter')
    await pickTaxon(page, '鲫', 'Carassius auratus')
    await speciesRow(page, 'Carassius auratus').locator('.el-table__expand-icon').click()
    await page.locator('.species-page__texts', { hasText: '体侧扁' }).waitFor()
    assert.ok(await noHorizontalScroll(page))
    await page.evaluate(() => document.activeElement?.blur())
    await page.waitForFunction(() => !document.querySelector('.el-input__wrapper.is-focus'))
    await page.waitForTimeout(300)
    await page.evaluate(() => document.fonts.ready)
    await s.screenshot(page, 'species-phone')
  })
})
