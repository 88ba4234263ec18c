// The browser half of bench/console.sh: opens the console of the server at BENCH_BASE in
// headless Chromium and prints each figure beside its goal. Each figure is a row of FIGURES:
// a title, a goal and a sample function that takes one measurement in a fresh browser
// context; a later page adds its row there. A figure that cannot be taken prints why; this
// script never fails on a figure.
//
// Times are taken inside the page with performance.now(): from the navigation's start, or from
// the keydown that starts an action, to the first animation frame in which the awaited content
// is in the document.
import { createRequire } from 'node:module'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const consoleDir = path.resolve(here, '../apps/varrowdesk')
const { chromium } = createRequire(path.join(consoleDir, 'package.json'))('playwright-core')

const env = (name) => {
  const v = process.env[name]
  if (!v) throw new Error(`${name} is not set: run bench/console.sh`)
  return v
}
const BASE = env('BENCH_BASE')
const RUNS = Number(process.env.BENCH_RUNS || 5)
const USER = env('BENCH_USER')
const PASSWORD = env('BENCH_PASSWORD')
const LIST_NAME = env('BENCH_LIST_NAME')
const DETAIL_ID = env('BENCH_DETAIL_ID')
const DETAIL_CODE = env('BENCH_DETAIL_CODE')
const SCAN_CODES = env('BENCH_SCAN_CODES').split(',')

const url = (p) => `${BASE}/admin${p}`
const KB = 1024

// In-page: ms since `since` (a performance.now() value, 0 for the navigation's start) once
// the main area's text holds `text`.
function textShown(page, text, since = 0) {
  return page.waitForFunction(
    ([t, s]) => {
      const main = document.querySelector('.layout__main')
      return main && main.innerText.includes(t) ? performance.now() - s || 0.001 : 0
    },
    [text, since],
    { polling: 'raf', timeout: 15_000 },
  )
}

// Marks the next Enter keydown's time in the page (window.__benchStart).
const markEnter = (page) =>
  page.evaluate(() => {
    window.__benchStart = undefined
    window.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && window.__benchStart === undefined) window.__benchStart = performance.now()
    }, { capture: true })
  })

async function usableForm(page) {
  const t = await page.waitForFunction(
    () => {
      const input = document.querySelector('input[name="username"]')
      const button = document.querySelector('.signin__submit')
      return input && button && !input.disabled && input.getBoundingClientRect().width > 0 ? performance.now() : 0
    },
    null,
    { polling: 'raf', timeout: 15_000 },
  )
  return t.jsonValue()
}

async function signIn(page, target) {
  await page.goto(url(`/login${target ? `?redirect=${encodeURIComponent(target)}` : ''}`))
  await usableForm(page)
  await page.fill('input[name="username"]', USER)
  await page.fill('input[name="password"]', PASSWORD)
}

/** The sign-in page's JS and CSS: uncompressed bytes of every script and style it loaded. */
async function signInBytes(context) {
  const page = await context.newPage()
  const bodies = []
  page.on('response', (res) => {
    const type = res.request().resourceType()
    if (type === 'script' || type === 'stylesheet') {
      bodies.push(res.body().then((b) => [type, b.length], () => [type, 0]))
    }
  })
  await page.goto(url('/login'))
  await usableForm(page)
  await page.waitForLoadState('networkidle')
  const sizes = await Promise.all(bodies)
  const js = sizes.filter(([t]) => t === 'script').reduce((a, [, n]) => a + n, 0)
  const css = sizes.filter(([t]) => t === 'stylesheet').reduce((a, [, n]) => a + n, 0)
  return { value: js + css, note: `JS ${(js / KB).toFixed(1)} KB + CSS ${(css / KB).toFixed(1)} KB` }
}

async function signInUsable(context) {
  const page = await context.newPage()
  await page.goto(url('/login'), { waitUntil: 'commit' })
  return { value: await usableForm(page) }
}

async function signInToList(context) {
  const page = await context.newPage()
  await signIn(page, '/specimens')
  await markEnter(page)
  await page.press('input[name="password"]', 'Enter')
  await page.waitForFunction(() => window.__benchStart !== undefined)
  const since = await page.evaluate(() => window.__benchStart)
  const value = await (await textShown(page, LIST_NAME, since)).jsonValue()
  // The server's part: the sign-in call itself (its password check above all).
  const login = await page.evaluate(
    () => performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/v1/auth/login'))?.duration ?? 0,
  )
  return { value, parts: { 'POST /auth/login': login } }
}

async function detailFilled(context) {
  const page = await context.newPage()
  await signIn(page)
  await page.press('input[name="password"]', 'Enter')
  await page.waitForSelector('.layout__header')
  await page.goto(url(`/specimens/${DETAIL_ID}`), { waitUntil: 'commit' })
  return { value: await (await textShown(page, DETAIL_CODE)).jsonValue() }
}

let scanned = 0
async function scanToCard(context) {
  const page = await context.newPage()
  await signIn(page)
  await page.press('input[name="password"]', 'Enter')
  await page.waitForSelector('.layout__header')
  const code = SCAN_CODES[scanned++ % SCAN_CODES.length]
  const field = page.locator('input[data-test="scan-input"]')
  await field.fill(code)
  await markEnter(page)
  await field.press('Enter')
  const t = await page.waitForFunction(
    (c) => {
      const shown = document.querySelector('[data-test="item-card-code"]')
      return shown && shown.textContent.trim() === c && window.__benchStart !== undefined
        ? performance.now() - window.__benchStart
        : 0
    },
    code,
    { polling: 'raf', timeout: 15_000 },
  )
  return { value: await t.jsonValue() }
}

/** The figures, in the order printed; `runs: 1` for a figure that does not vary. */
const FIGURES = [
  { title: 'sign-in page: JS + CSS loaded', unit: 'KB', goal: 400, runs: 1, sample: signInBytes },
  { title: 'sign-in page: usable form', unit: 'ms', goal: 500, sample: signInUsable },
  { title: 'sign-in → specimen list filled', unit: 'ms', goal: 500, sample: signInToList },
  { title: `specimen detail of 50 items filled`, unit: 'ms', goal: 500, sample: detailFilled },
  { title: 'scan box: code → item card', unit: 'ms', goal: 500, sample: scanToCard },
]

/** The median; of an even count, the lower of the two middle values. */
function median(values) {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor((sorted.length - 1) / 2)]
}

function show(value, unit) {
  return unit === 'KB' ? `${(value / KB).toFixed(1)} KB` : `${value.toFixed(0)} ms`
}

const browser = await chromium.launch({
  executablePath: process.env.VARROWDESK_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--lang=zh-CN', '--disable-dev-shm-usage'],
})
console.log(`Chromium ${browser.version()}, ${RUNS} runs per time (median, slowest), a fresh context each`)
try {
  const width = Math.max(...FIGURES.map((f) => f.title.length)) + 2
  for (const figure of FIGURES) {
    const values = []
    const parts = {}
    let note = ''
    let failure = ''
    for (let i = 0; i < (figure.runs ?? RUNS); i++) {
      const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' })
      try {
        const r = await figure.sample(context)
        values.push(r.value)
        note = r.note ?? note
        for (const [name, ms] of Object.entries(r.parts ?? {})) (parts[name] ??= []).push(ms)
      } catch (e) {
        failure = String(e.message ?? e).split('\n')[0]
      } finally {
        await context.close()
      }
    }
    const goalText = figure.unit === 'KB' ? `goal ≤ ${figure.goal} KB` : `goal < ${figure.goal} ms`
    const label = figure.title.padEnd(width)
    if (!values.length) {
      console.log(`${label}not measured: ${failure}  (${goalText})`)
      continue
    }
    values.sort((a, b) => a - b)
    const middle = median(values)
    const worst = values[values.length - 1]
    const limit = figure.unit === 'KB' ? figure.goal * KB : figure.goal
    const within = figure.unit === 'KB' ? worst <= limit : worst < limit
    const spread = values.length > 1 ? ` (slowest ${show(worst, figure.unit)})` : ''
    const partText = Object.entries(parts).map(([name, ms]) => `${name} ${show(median(ms), 'ms')}`)
    const extra = [note, ...partText, failure && `${values.length} of ${figure.runs ?? RUNS} runs; last failure: ${failure}`]
      .filter(Boolean)
      .join('; ')
    console.log(
      `${label}${show(middle, figure.unit)}${spread}  ${goalText}: ${within ? 'met' : 'NOT met'}${extra ? `  [${extra}]` : ''}`,
    )
  }
} finally {
  await browser.close()
}
