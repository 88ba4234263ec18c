// The header's scan box (typed codes, scanner bursts, the phone's sheet, the camera button)
// and the QR label sheet, whose codes are read back from the screenshot's pixels.
import assert from 'node:assert/strict'
import { afterEach, before, describe, test } from 'node:test'
import jsQR from 'jsqr'
import { PNG } from 'pngjs'
import { PHONE, stack, typeTimed } from './harness.mjs'

const s = stack()
const lab = s.api('labadmin')

const noHorizontalScroll = (page) =>
  page.evaluate(() => document.scrollingElement.scrollWidth <= document.scrollingElement.clientWidth)

/** The text a QR code in a PNG screenshot holds, or null. */
function decodeQR(png) {
  const img = PNG.sync.read(png)
  return jsQR(new Uint8ClampedArray(img.data.buffer, img.data.byteOffset, img.data.length), img.width, img.height)?.data ?? null
}

const field = (page) => page.locator('input[data-test="scan-input"]')
const card = (page) => page.locator('[data-test="item-card"]')

/** Types a code into the header's field and presses Enter, as a person (or a scanner) would. */
async function scan(page, code) {
  await field(page).click()
  await field(page).fill(code)
  await field(page).press('Enter')
}

/** Waits until the field is empty and has the focus again. */
async function fieldReady(page) {
  await page.waitForFunction(() => {
    const input = document.querySelector('input[data-test="scan-input"]')
    return input && input.value === '' && document.activeElement === input
  })
}

describe('scan box and labels', () => {
  // Seeded once: a location, a specimen of three items there, one of them reserved by an
  // approved order; and a specimen of 26 items (two label sheets).
  let location, butterfly, codes, itemIds, orderId, sheetSpecimen

  before(async () => {
    // Fresh API sessions: a browser sign-in of an earlier spec ended the cached ones.
    await s.login('labadmin')
    await s.login('teacher')
    // The place may exist already (another spec file of the run): then it is taken as it is.
    const place = { cabinet: 'B', layer: '2', cell: '07' }
    const loc = await lab.post('/locations', place).catch(async () => ({
      id: (await lab.get('/locations')).items.find((l) => l.cabinet === 'B' && l.layer === '2' && l.cell === '07')?.id,
    }))
    assert.ok(loc.id, 'no location B-2-07')
    location = { id: loc.id, label: 'B柜 2层 07格' }
    butterfly = { name: '柑橘凤蝶（雄性成虫）' }
    const made = await lab.post('/specimens', {
      name: butterfly.name,
      category: '昆虫',
      collect_place: '校园',
      location_id: location.id,
      quantity: 3,
    })
    butterfly.id = made.id
    codes = made.codes
    const detail = await lab.get(`/specimens/${made.id}`)
    itemIds = detail.items.map((i) => i.id)
    const order = await s.api('teacher').post('/borrows', { item_ids: [itemIds[2]], purpose: '课堂观察' })
    await lab.post(`/borrows/${order.id}/approve`, { result: 'approved', comment: '' })
    orderId = order.id
    sheetSpecimen = await lab.post('/specimens', { name: '中华蟾蜍', category: '两栖', location_id: location.id, quantity: 26 })
  })

  afterEach(() => s.closeContexts())

  test('a typed code opens its card; an unknown code shows the server’s text; the field is ready after each', async () => {
    const page = await s.open()
    await s.signIn(page, 'labadmin')

    await scan(page, `  ${codes[0]} `)
    await card(page).waitFor()
    await fieldReady(page)
    assert.equal(await page.textContent('[data-test="item-card-code"]'), codes[0])
    assert.equal((await page.textContent('[data-test="item-card-status"]')).trim(), '在库')
    assert.equal((await page.textContent('[data-test="item-card-specimen"]')).trim(), butterfly.name)
    assert.equal(await page.getAttribute('[data-test="item-card-specimen"]', 'href'), `/admin/specimens/${butterfly.id}`)
    assert.equal((await page.textContent('[data-test="item-card-location"]')).trim(), location.label)
    assert.equal(await page.getAttribute('[data-test="item-card-go"]', 'href'), `/admin/specimens/${butterfly.id}`)

    await scan(page, 'SP000000000000')
    await page.waitForSelector('[data-test="scan-error"]')
    await fieldReady(page)
    assert.match(await page.textContent('[data-test="scan-error"]'), /没有这个标本码/)
    assert.match(await page.textContent('[data-test="scan-error"]'), /SP000000000000/)
    assert.equal(await card(page).count(), 0)

    // The reserved item of the approved order: lend it on that order.
    await scan(page, codes[2])
    await page.waitForSelector(`[data-test="item-card-code"]:text-is("${codes[2]}")`)
    await fieldReady(page)
    assert.equal((await page.textContent('[data-test="item-card-status"]')).trim(), '已预约')
    assert.match(await page.textContent('[data-test="item-card-action"]'), new RegExp(`借用单 #${orderId}`))
    assert.equal(await page.getAttribute('[data-test="item-card-go"]', 'href'), `/admin/borrows/${orderId}`)
    await page.evaluate(() => document.fonts.ready)
    await s.screenshot(page, 'scan-card')

    // Following a link of the card goes there and folds the card away.
    await page.click('[data-test="item-card-go"]')
    await page.waitForURL(`**/admin/borrows/${orderId}`)
    assert.equal(await page.locator('[data-test="scan-panel"]').count(), 0)
  })

  test('a scanner’s burst is heard with the focus outside any field', async () => {
    const page = await s.open()
    await s.signIn(page, 'labadmin')
    await page.click('.layout__title')
    await typeTimed(page, codes[1], 8)
    await page.waitForSelector(`[data-test="item-card-code"]:text-is("${codes[1]}")`)
    assert.equal((await page.textContent('[data-test="item-card-specimen"]')).trim(), butterfly.name)

    // Escape folds the card; slow typing outside a field is no scan.
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-test="scan-panel"]', { state: 'detached' })
    await page.click('.layout__title')
    await typeTimed(page, codes[1], 120)
    await page.waitForTimeout(300)
    assert.equal(await page.locator('[data-test="scan-panel"]').count(), 0)
  })

  test('on a phone the box is an icon in the header that opens it', async () => {
    const page = await s.open({ viewport: PHONE })
    await s.signIn(page, 'labadmin')
    assert.equal(await page.locator('.layout__header [data-test="scan-input"]').count(), 0)
    await page.click('[data-test="scan-open"]')
    await fieldReady(page)
    await field(page).fill(codes[0])
    await field(page).press('Enter')
    await card(page).waitFor()
    await fieldReady(page)
    assert.equal((await page.textContent('[data-test="item-card-location"]')).trim(), location.label)
    assert.ok(await noHorizontalScroll(page), 'the card scrolls sideways at 390 px')
  })

  test('the camera: its reader loads only when opened, and is off where the page is not secure', async () => {
    const page = await s.open()
    const scripts = []
    page.on('request', (r) => r.resourceType() === 'script' && scripts.push(r.url()))
    await s.signIn(page, 'labadmin')
    const camera = page.locator('[data-test="scan-camera"]')
    assert.equal(await camera.isDisabled(), false)
    const before = scripts.length
    await camera.click()
    // No camera in the test browser: the dialog says why, after loading the reader's chunk.
    await page.waitForSelector('[data-test="camera-error"]')
    assert.notEqual((await page.textContent('[data-test="camera-error"]')).trim(), '')
    assert.ok(scripts.length > before, 'no chunk was loaded for the camera')
    assert.ok(
      scripts.slice(before).some((u) => /CameraScanner/.test(u)),
      `the camera's chunk was not loaded on demand: ${scripts.slice(before).join(' ')}`,
    )

    const plain = await s.open()
    await plain.addInitScript(() => Object.defineProperty(window, 'isSecureContext', { get: () => false }))
    await s.signIn(plain, 'labadmin')
    const off = plain.locator('[data-test="scan-camera"]')
    assert.equal(await off.isDisabled(), true)
    await plain.hover('[data-test="scan-camera-wrap"]')
    await plain.waitForSelector('.el-popper:has-text("摄像头扫码需要 https 或本机访问")')
  })

  test('the label sheet prints each item’s exact code as a QR code', async () => {
    const page = await s.open()
    await s.signIn(page, 'labadmin', { path: `/specimens/labels?ids=${itemIds.join(',')}&specimens=${butterfly.id}` })
    await page.waitForSelector('[data-test="label"] svg')
    await page.evaluate(() => document.fonts.ready)
    const labels = page.locator('[data-test="label"]')
    assert.equal(await labels.count(), 3)
    assert.match(await page.textContent('[data-test="label-summary"]'), /共 3 张标签，1 页 A4/)
    for (let i = 0; i < 3; i++) {
      const label = labels.nth(i)
      assert.equal(decodeQR(await label.locator('.sticker__qr').screenshot()), codes[i], `QR of label ${i + 1}`)
      const text = await label.textContent()
      assert.ok(text.includes(codes[i]) && text.includes(butterfly.name) && text.includes(location.label), text)
    }
    await s.screenshot(page, 'labels')

    // Printed: the sheets alone; no header, side menu or buttons.
    await page.emulateMedia({ media: 'print' })
    for (const sel of ['.layout__header', '.layout__aside', '[data-test="label-print"]']) {
      assert.equal(await page.locator(sel).isVisible(), false, `${sel} shows in print`)
    }
    assert.equal(decodeQR(await labels.nth(1).locator('.sticker__qr').screenshot()), codes[1])
    await s.screenshot(page, 'labels-print')
  })

  test('26 labels print on exactly two A4 pages; ids alone are found through the item list', async () => {
    const page = await s.open()
    await s.signIn(page, 'labadmin', { path: `/specimens/labels?specimens=${sheetSpecimen.id}` })
    await page.waitForSelector('[data-test="label"] svg')
    assert.equal(await page.locator('[data-test="label"]').count(), 26)
    assert.equal(await page.locator('.label-sheet').count(), 2)
    const pdf = await page.pdf({ preferCSSPageSize: true, printBackground: true })
    assert.equal(pdf.toString('latin1').match(/\/Type\s*\/Page[^s]/g)?.length, 2, 'pages of the printed sheet')

    // Starting at the 24th sticker of a used sheet moves the labels on: 1 + 24 + 1.
    await page.fill('.label-print__start input', '24')
    await page.locator('.label-print__start input').blur()
    await page.waitForFunction(() => document.querySelectorAll('.label-sheet').length === 3)

    await page.goto(s.url(`/specimens/labels?ids=${itemIds[1]},999999999`))
    await page.waitForSelector('[data-test="label"] svg')
    assert.deepEqual(await page.locator('[data-test="label"]').evaluateAll((els) => els.map((e) => e.dataset.code)), [codes[1]])
    assert.match(await page.textContent('[data-test="label-missing"]'), /#999999999/)
  })
})
