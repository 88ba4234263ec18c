// The browser half of bench/console.sh: opens the console of the server at BENCH_BASE in
// headless Chromium and prints each figure beside its goal. Each figure is a row of FIGURES:
// a title, a goal and a sample function that takes one measurement in a fresh browser
// context; a later page adds its row there. A figure that cannot be taken prints why (a page
// still standing in as "此页面正在建设中" says it is not built); this script never fails on a
// figure. Last come the stock CSV through the console beside curl, as MB/s and their ratio,
// and a 200 MB attachment up and down through the console beside curl, with the browser's
// memory while it moves. BENCH_ROWS (comma-separated row names, see ROWS) picks which run.
//
// Times are taken inside the page with performance.now(): from the navigation's start, or from
// the keydown that starts an action, to the first animation frame in which the awaited content
// is in the document.
import { execFile } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { link, mkdtemp, open, readFile, rm, stat } from 'node:fs/promises'
import os from 'node:os'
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
const DASHBOARD = env('BENCH_DASHBOARD').split(',')
const COUNTER_CODES = (process.env.BENCH_COUNTER_CODES ?? '').split(',').filter(Boolean)
const EXPORT_ROWS = Number(env('BENCH_EXPORT_ROWS'))
const ADMIN_USER = process.env.BENCH_ADMIN_USER || 'admin'
const ADMIN_PASSWORD = process.env.BENCH_ADMIN_PASSWORD || 'adminpw88'
const USERS_NEWEST = process.env.BENCH_USERS_NEWEST ?? ''
const USERS_COUNT = Number(process.env.BENCH_USERS_COUNT || 0)
const LOG_MARK = process.env.BENCH_LOG_MARK ?? ''
const FILE_MB = Number(process.env.BENCH_FILE_MB || 200)
/** The rows to run (names of ROWS); empty runs every row. */
const ROWS = (process.env.BENCH_ROWS ?? '').split(',').map((r) => r.trim()).filter(Boolean)
const wanted = (row) => !ROWS.length || ROWS.includes(row)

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

async function signedIn(context, user = USER, password = PASSWORD) {
  const page = await context.newPage()
  await page.goto(url('/login'))
  await usableForm(page)
  await page.fill('input[name="username"]', user)
  await page.fill('input[name="password"]', password)
  await page.press('input[name="password"]', 'Enter')
  await page.waitForSelector('.layout__header')
  return page
}

/** Throws when the main area shows the frame's stand-in for a page not built yet. */
async function built(page, what) {
  const placeholder = await page
    .waitForFunction(() => document.querySelector('.layout__main')?.innerText.includes('此页面正在建设中'), null, { timeout: 3_000 })
    .then(() => true, () => false)
  if (placeholder) throw new Error(`the ${what} page is not built`)
}

async function dashboardFilled(context) {
  const page = await signedIn(context)
  await page.goto(url('/'), { waitUntil: 'commit' })
  // Filled: every counter's number, as the server counts it, stands as a word in the page.
  const t = await page.waitForFunction(
    (numbers) => {
      const main = document.querySelector('.layout__main')
      if (!main) return 0
      const words = new Set(main.innerText.split(/[^0-9]+/))
      return numbers.every((n) => words.has(n)) ? performance.now() : 0
    },
    DASHBOARD,
    { polling: 'raf', timeout: 15_000 },
  ).catch(async (e) => {
    await built(page, 'dashboard')
    throw e
  })
  return { value: await t.jsonValue() }
}

async function statsDrawn(context) {
  const page = await signedIn(context)
  await page.goto(url('/stats'), { waitUntil: 'commit' })
  const t = await page.waitForFunction(
    () => (document.querySelectorAll('[data-test="stats-chart"][data-drawn="true"]').length === 3 ? performance.now() : 0),
    null,
    { polling: 'raf', timeout: 15_000 },
  )
  return { value: await t.jsonValue() }
}

let lent = 0
async function counterResult(context) {
  if (!COUNTER_CODES.length) throw new Error('no approved order to lend from')
  const page = await signedIn(context)
  await page.goto(url('/borrows/counter'))
  const field = page.locator('input[data-test="counter-input"]')
  await field.waitFor({ timeout: 5_000 }).catch(async (e) => {
    await built(page, 'counter')
    throw e
  })
  const code = COUNTER_CODES[lent++ % COUNTER_CODES.length]
  await field.fill(code)
  await markEnter(page)
  await field.press('Enter')
  const t = await page.waitForFunction(
    (c) => {
      const line = document.querySelector('[data-test="counter-result"]')
      return line && line.dataset.state !== 'idle' && line.innerText.includes(c) && window.__benchStart !== undefined
        ? performance.now() - window.__benchStart
        : 0
    },
    code,
    { polling: 'raf', timeout: 15_000 },
  )
  const state = await page.getAttribute('[data-test="counter-result"]', 'data-state')
  if (state !== 'done') throw new Error(`the counter answered ${state} for ${code}`)
  return { value: await t.jsonValue() }
}

/** 用户 with the seeded thousands, opened by its address, until the newest user's row shows. */
async function usersFilled(context) {
  if (!USERS_NEWEST) throw new Error('no users seeded (BENCH_USERS_NEWEST)')
  const page = await signedIn(context, ADMIN_USER, ADMIN_PASSWORD)
  await page.goto(url('/system/users'), { waitUntil: 'commit' })
  const t = await page.waitForFunction(
    (name) => {
      const table = document.querySelector('[data-test="user-table"] tbody')
      return table && table.innerText.includes(name) ? performance.now() : 0
    },
    USERS_NEWEST,
    { polling: 'raf', timeout: 15_000 },
  ).catch(async (e) => {
    await built(page, 'users')
    throw e
  })
  return { value: await t.jsonValue() }
}

/** 操作日志, opened by its address, until its 200 rows (long details) are in the page. */
async function logsFilled(context) {
  if (!LOG_MARK) throw new Error('no log rows seeded (BENCH_LOG_MARK)')
  const page = await signedIn(context, ADMIN_USER, ADMIN_PASSWORD)
  await page.goto(url('/system/logs'), { waitUntil: 'commit' })
  const t = await page.waitForFunction(
    (mark) => {
      const main = document.querySelector('.layout__main')
      if (!main || !main.innerText.includes(mark)) return 0
      return main.querySelectorAll('[data-test="log-row"]').length >= 200 ? performance.now() : 0
    },
    LOG_MARK,
    { polling: 'raf', timeout: 15_000 },
  ).catch(async (e) => {
    await built(page, 'logs')
    throw e
  })
  return { value: await t.jsonValue() }
}

/** The figures, in the order printed, each under a row name; `runs: 1` for one that does not vary. */
const FIGURES = [
  { row: 'signin', title: 'sign-in page: JS + CSS loaded', unit: 'KB', goal: 400, runs: 1, sample: signInBytes },
  { row: 'signin', title: 'sign-in page: usable form', unit: 'ms', goal: 500, sample: signInUsable },
  { row: 'list', title: 'sign-in → specimen list filled', unit: 'ms', goal: 500, sample: signInToList },
  { row: 'detail', title: `specimen detail of 50 items filled`, unit: 'ms', goal: 500, sample: detailFilled },
  { row: 'scan', title: 'scan box: code → item card', unit: 'ms', goal: 500, sample: scanToCard },
  { row: 'dashboard', title: 'dashboard: five counters filled', unit: 'ms', goal: 500, sample: dashboardFilled },
  { row: 'stats', title: '统计分析: three charts drawn', unit: 'ms', goal: 1000, sample: statsDrawn },
  { row: 'counter', title: 'counter: code → result line', unit: 'ms', goal: 150, sample: counterResult },
  { row: 'users', title: `用户 of ${USERS_COUNT.toLocaleString('en')} users filled`, unit: 'ms', goal: 500, sample: usersFilled },
  { row: 'logs', title: '操作日志: 200 rows of ~2 KB details filled', unit: 'ms', goal: 500, sample: logsFilled },
]
/** Every row name, for BENCH_ROWS. */
const ROW_NAMES = [...new Set(FIGURES.map((f) => f.row)), 'export', 'files']

const MB = 1024 * 1024

/** One stock export through the console's button: bytes and seconds from click to saved file. */
async function consoleExport(context) {
  const page = await signedIn(context)
  await page.goto(url('/stats'))
  await page.waitForSelector('[data-test="stats-chart"][data-drawn="true"]')
  const button = page.locator('[data-test="export-stock"]')
  // The click's time, and the last progress notice seen while the file streamed.
  await page.evaluate(() => {
    window.__benchStart = undefined
    window.__benchProgress = ''
    document.querySelector('[data-test="export-stock"]').addEventListener('click', () => {
      window.__benchStart = performance.now()
    }, { capture: true, once: true })
    new MutationObserver(() => {
      const notice = document.querySelector('[data-test="export-progress"]')
      if (notice) window.__benchProgress = notice.textContent.trim()
    }).observe(document.body, { subtree: true, childList: true, characterData: true })
  })
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 120_000 }), button.click()])
  // Saved: the page says so once the file was handed to the browser.
  const ms = await (await page.waitForFunction(
    () => (document.querySelector('.el-message--success') && window.__benchStart !== undefined ? performance.now() - window.__benchStart : 0),
    null,
    { polling: 'raf', timeout: 120_000 },
  )).jsonValue()
  const { size } = await stat(await download.path())
  return { bytes: size, seconds: ms / 1000, progress: await page.evaluate(() => window.__benchProgress) }
}

/** One download of the same route by curl with a token of its own. */
async function curlExport() {
  const login = await fetch(`${BASE}/api/v1/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: USER, password: PASSWORD }),
  }).then((r) => r.json())
  const out = await new Promise((resolve, reject) =>
    execFile(
      'curl',
      ['-s', '-o', '/dev/null', '-w', '%{http_code} %{size_download} %{time_total}', '-H', `Authorization: Bearer ${login.token}`, `${BASE}/api/v1/stats/export?kind=stock`],
      (err, stdout) => (err ? reject(err) : resolve(stdout)),
    ),
  )
  const [code, bytes, seconds] = out.trim().split(' ')
  if (code !== '200') throw new Error(`curl got ${code}`)
  return { bytes: Number(bytes), seconds: Number(seconds) }
}

/** The stock CSV through the console beside curl: MB/s of each (medians) and their ratio. */
async function exportFigure(width) {
  const name = `stock CSV of ${EXPORT_ROWS.toLocaleString('en')} rows, console vs curl`
  const title = name.padEnd(Math.max(width, name.length + 2))
  const consoleRates = []
  const curlRates = []
  let bytes = 0
  let progress = ''
  let failure = ''
  for (let i = 0; i < RUNS; i++) {
    try {
      const c = await curlExport()
      curlRates.push(c.bytes / MB / c.seconds)
      bytes = c.bytes
    } catch (e) {
      failure = `curl: ${String(e.message ?? e).split('\n')[0]}`
    }
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN', acceptDownloads: true })
    try {
      const r = await consoleExport(context)
      if (bytes && r.bytes !== bytes) failure = `the console saved ${r.bytes} bytes, curl got ${bytes}`
      consoleRates.push(r.bytes / MB / r.seconds)
      progress = r.progress || progress
    } catch (e) {
      failure = `console: ${String(e.message ?? e).split('\n')[0]}`
    } finally {
      await context.close()
    }
  }
  if (!consoleRates.length || !curlRates.length) {
    console.log(`${title}not measured: ${failure}  (goal ≥ 0.7 of curl)`)
    return
  }
  const own = median(consoleRates)
  const theirs = median(curlRates)
  const ratio = own / theirs
  console.log(
    `${title}console ${own.toFixed(1)} MB/s, curl ${theirs.toFixed(1)} MB/s (${(bytes / MB).toFixed(1)} MB), ` +
      `ratio ${ratio.toFixed(2)}  goal ≥ 0.7: ${ratio >= 0.7 ? 'met' : 'NOT met'}` +
      `  [slowest console ${Math.min(...consoleRates).toFixed(1)} MB/s; last progress notice: ${progress || 'none seen'}` +
      `${failure ? `; ${failure}` : ''}]`,
  )
}

/** Runs curl with args and answers its standard output. */
function curl(args) {
  return new Promise((resolve, reject) =>
    execFile('curl', ['-s', ...args], { maxBuffer: 1 << 20 }, (err, stdout) => (err ? reject(err) : resolve(stdout))),
  )
}

/** A fresh token of the user, through the API (it ends the user's other sessions). */
async function tokenOf(user, password) {
  const res = await fetch(`${BASE}/api/v1/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: user, password }),
  })
  if (!res.ok) throw new Error(`sign-in of ${user}: ${res.status}`)
  return (await res.json()).token
}

/** The resident set of a process in KB (0 when it is gone). */
async function rssKB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(await readFile(`/proc/${pid}/status`, 'utf8'))
    return m ? Number(m[1]) : 0
  } catch {
    return 0
  }
}

/**
 * Samples Chromium's memory every 100 ms while `work` runs, from the process list the browser
 * reports (SystemInfo.getProcessInfo): the renderers' resident sets, and those of every
 * Chromium process (the browser process holds the blobs a page makes). Answers the work's
 * result and the peak minus the start of each, in MB.
 */
async function withMemory(cdp, work) {
  const sample = async () => {
    const { processInfo } = await cdp.send('SystemInfo.getProcessInfo')
    let renderer = 0
    let total = 0
    for (const p of processInfo) {
      const kb = await rssKB(p.id)
      total += kb
      if (p.type === 'renderer') renderer += kb
    }
    return { renderer, total }
  }
  const start = await sample()
  const peak = { ...start }
  let running = true
  const sampler = (async () => {
    while (running) {
      const now = await sample().catch(() => start)
      peak.renderer = Math.max(peak.renderer, now.renderer)
      peak.total = Math.max(peak.total, now.total)
      await new Promise((r) => setTimeout(r, 100))
    }
  })()
  try {
    const result = await work()
    return { result, renderer: (peak.renderer - start.renderer) / 1024, total: (peak.total - start.total) / 1024 }
  } finally {
    running = false
    await sampler
  }
}

/**
 * One attachment up and down by curl, with a token of its own: seconds of each. The file goes
 * up under a name of curl's own, so that the console's row of the file is not taken for it.
 */
async function curlFile(file, bytes) {
  const token = await tokenOf(USER, PASSWORD)
  const auth = ['-H', `Authorization: Bearer ${token}`]
  const up = await curl([...auth, '-w', '\n%{http_code} %{time_total}', '-F', 'biz_type=specimen', '-F', `biz_id=${DETAIL_ID}`,
    '-F', `file=@${file};filename=curl-upload.bin`, `${BASE}/api/v1/files`])
  const [body, status] = up.trimEnd().split('\n')
  const [code, upSeconds] = status.split(' ')
  if (code !== '200') throw new Error(`curl upload got ${code}: ${body}`)
  const { id } = JSON.parse(body)
  const down = await curl([...auth, '-o', '/dev/null', '-w', '%{http_code} %{size_download} %{time_total}', `${BASE}/api/v1/files/${id}`])
  const [downCode, size, downSeconds] = down.trim().split(' ')
  if (downCode !== '200' || Number(size) !== bytes) throw new Error(`curl download got ${downCode}, ${size} bytes`)
  return { up: Number(upSeconds), down: Number(downSeconds) }
}

/**
 * One attachment up and down through the specimen detail's attachment list: seconds from
 * choosing the file to its row in the list, and from the download button to the saved file,
 * with Chromium's memory growth during each.
 */
async function consoleFile(context, cdp, file, bytes) {
  const page = await signedIn(context)
  await page.goto(url(`/specimens/${DETAIL_ID}`))
  await page.waitForSelector('[data-test="attachment-upload"]')
  await page.waitForFunction(() => !document.querySelector('[data-test="attachments"] .page-state--loading'))
  const name = path.basename(file)
  const row = page.locator('[data-test="attachment-row"]', { has: page.locator('.attachments__name', { hasText: new RegExp(`^${name}$`) }) })
  const up = await withMemory(cdp, async () => {
    const t0 = performance.now()
    await page.setInputFiles('[data-test="attachment-input"]', file)
    await row.waitFor({ timeout: 300_000 })
    return (performance.now() - t0) / 1000
  })
  // The console streams a download to disk through its service worker once the worker
  // controls the page (a fresh page registers it when idle): measure that way, and say which
  // way the file came (a download address of the worker's, or a Blob the page made).
  await page
    .waitForFunction(() => navigator.serviceWorker?.controller, null, { timeout: 10_000 })
    .catch(() => {})
  let via = ''
  const down = await withMemory(cdp, async () => {
    const t0 = performance.now()
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 300_000 }),
      row.locator('[data-test="attachment-download"]').click(),
    ])
    const saved = await download.path()
    // The page's promise ends with the last byte; the file list's button comes back then.
    await row.locator('[data-test="attachment-download"]:not([disabled])').waitFor({ timeout: 300_000 })
    const seconds = (performance.now() - t0) / 1000
    via = download.url().includes('/__download/') ? 'service worker' : 'Blob in the page'
    const { size } = await stat(saved)
    if (size !== bytes) throw new Error(`the console saved ${size} bytes of ${bytes}`)
    await download.delete()
    return seconds
  })
  down.via = via
  // For comparison, the browser's own download of the same file (what a link to the route with
  // the token in its address would do): Chromium writes it to disk as it arrives.
  const direct = await withMemory(cdp, async () => {
    const id = await page.evaluate(async (n) => {
      const token = JSON.parse(localStorage.getItem('varrowdesk.session') ?? '{}').token
      const specimen = location.pathname.split('/').pop()
      const res = await fetch(`/api/v1/files?biz_type=specimen&biz_id=${specimen}`, { headers: { Authorization: `Bearer ${token}` } })
      return (await res.json()).items.findLast((f) => f.file_name === n)?.id
    }, name)
    const token = await page.evaluate(() => JSON.parse(localStorage.getItem('varrowdesk.session') ?? '{}').token)
    const t0 = performance.now()
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 300_000 }),
      page.evaluate((href) => {
        const a = document.createElement('a')
        a.href = href
        a.download = ''
        document.body.appendChild(a)
        a.click()
        a.remove()
      }, `/api/v1/files/${id}?access_token=${encodeURIComponent(token)}`),
    ])
    const saved = await download.path()
    const seconds = (performance.now() - t0) / 1000
    const { size } = await stat(saved)
    if (size !== bytes) throw new Error(`the browser's own download saved ${size} bytes of ${bytes}`)
    await download.delete()
    return seconds
  })
  return { up, down, direct }
}

/** A FILE_MB attachment through the console beside curl: MB/s each way, ratios, memory. */
async function fileFigure(width) {
  const name = `${FILE_MB} MB attachment, console vs curl`
  const title = name.padEnd(Math.max(width, name.length + 2))
  const runs = Math.min(RUNS, 3)
  const bytes = FILE_MB * MB
  const dir = await mkdtemp(path.join(os.tmpdir(), 'vd-bench-file-'))
  try {
    // Random bytes, so that nothing on the way can shrink them.
    const source = path.join(dir, 'source.bin')
    const out = await open(source, 'w')
    for (let left = bytes; left > 0; left -= 8 * MB) await out.write(randomBytes(Math.min(left, 8 * MB)))
    await out.close()
    const cdp = await browser.newBrowserCDPSession()
    const rates = { consoleUp: [], consoleDown: [], curlUp: [], curlDown: [], direct: [] }
    const memory = { upRenderer: 0, upTotal: 0, downRenderer: 0, downTotal: 0, directTotal: 0 }
    const ways = new Set()
    let failure = ''
    for (let i = 1; i <= runs; i++) {
      // A name of each run's own (a hard link: no copy), so that its row is told apart.
      const file = path.join(dir, `specimen-scan-${i}.bin`)
      await link(source, file)
      try {
        const c = await curlFile(file, bytes)
        rates.curlUp.push(FILE_MB / c.up)
        rates.curlDown.push(FILE_MB / c.down)
      } catch (e) {
        failure = `curl: ${String(e.message ?? e).split('\n')[0]}`
      }
      const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN', acceptDownloads: true })
      try {
        const r = await consoleFile(context, cdp, file, bytes)
        rates.consoleUp.push(FILE_MB / r.up.result)
        rates.consoleDown.push(FILE_MB / r.down.result)
        ways.add(r.down.via)
        memory.upRenderer = Math.max(memory.upRenderer, r.up.renderer)
        memory.upTotal = Math.max(memory.upTotal, r.up.total)
        memory.downRenderer = Math.max(memory.downRenderer, r.down.renderer)
        memory.downTotal = Math.max(memory.downTotal, r.down.total)
        rates.direct.push(FILE_MB / r.direct.result)
        memory.directTotal = Math.max(memory.directTotal, r.direct.total)
      } catch (e) {
        failure = `console: ${String(e.message ?? e).split('\n')[0]}`
      } finally {
        await context.close()
      }
    }
    if (!rates.consoleUp.length || !rates.curlUp.length) {
      console.log(`${title}not measured: ${failure}  (goal ≥ 0.7 of curl)`)
      return
    }
    const line = (what, own, theirs, mem) => {
      const ratio = median(own) / median(theirs)
      return `${what}: console ${median(own).toFixed(1)} MB/s, curl ${median(theirs).toFixed(1)} MB/s, ratio ${ratio.toFixed(2)}` +
        ` goal ≥ 0.7: ${ratio >= 0.7 ? 'met' : 'NOT met'}; Chromium memory peak − start: renderers +${mem[0].toFixed(0)} MB,` +
        ` all processes +${mem[1].toFixed(0)} MB`
    }
    console.log(`${title}${line('up', rates.consoleUp, rates.curlUp, [memory.upRenderer, memory.upTotal])}`)
    console.log(`${''.padEnd(title.length)}${line('down', rates.consoleDown, rates.curlDown, [memory.downRenderer, memory.downTotal])}` +
      `  [${runs} runs, medians; console's download through the ${[...ways].join(' / ')}${failure ? `; ${failure}` : ''}]`)
    if (rates.direct.length) {
      console.log(`${''.padEnd(title.length)}down by the browser's own download (token in the address), for comparison: ` +
        `${median(rates.direct).toFixed(1)} MB/s, ratio ${(median(rates.direct) / median(rates.curlDown)).toFixed(2)}; ` +
        `Chromium memory peak − start: all processes +${memory.directTotal.toFixed(0)} MB`)
    }
  } finally {
    await rm(dir, { recursive: true, force: true })
  }
}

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
  const unknown = ROWS.filter((r) => !ROW_NAMES.includes(r))
  if (unknown.length) console.log(`unknown rows ${unknown.join(', ')} (rows: ${ROW_NAMES.join(', ')})`)
  const width = Math.max(...FIGURES.map((f) => f.title.length)) + 2
  for (const figure of FIGURES.filter((f) => wanted(f.row))) {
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
  if (wanted('export')) await exportFigure(width)
  if (wanted('files')) await fileFigure(width)
} finally {
  await browser.close()
}
