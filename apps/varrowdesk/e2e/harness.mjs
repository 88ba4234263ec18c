// The browser suite's stack: a fresh database on the test PostgreSQL, the real server (the
// dev build's bin/server, which serves the console from admin/ beside it) on a free port with
// the first accounts' passwords fixed, and one headless Chromium for the whole run. run.mjs
// starts it once, every spec file takes it with stack(), and it stops whatever happens.
//
// In a spec:
//   const s = stack()
//   const page = await s.open()                   // a fresh browser context, 1440×900
//   await s.signIn(page, 'teacher')               // the sign-in form, then waits for the frame
//   await s.api('admin').post('/labs', {...})     // JSON API as a role (seeding)
//   await s.api(page).get('/specimens')           // JSON API with the page's own session
//   await s.screenshot(page, 'frame')             // docs/screenshots/console-frame.png
import { spawn, execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
export const consoleDir = path.resolve(here, '..')
export const repoRoot = path.resolve(consoleDir, '../..')
export const screenshotDir = path.join(repoRoot, 'docs/screenshots')

export const CHROMIUM = process.env.VARROWDESK_CHROMIUM || '/usr/bin/chromium'

/** The first accounts (seeded on the server's first start), by role code. */
export const ACCOUNTS = {
  super_admin: { username: 'admin', password: 'adminpw88', displayName: '系统管理员', roleName: '超级管理员' },
  lab_admin: { username: 'labadmin', password: 'lab666', displayName: '实验室管理员', roleName: '实验室管理员' },
  teacher: { username: 'teacher', password: 'teacher010', displayName: '张老师', roleName: '教师' },
  student: { username: 'student', password: 'student010', displayName: '李同学', roleName: '学生' },
}
/** Short names accepted wherever a role is asked for. */
const ALIASES = { admin: 'super_admin', labadmin: 'lab_admin' }

function account(role) {
  const a = ACCOUNTS[ALIASES[role] ?? role]
  if (!a) throw new Error(`unknown role ${role}`)
  return a
}

export const DESKTOP = { width: 1440, height: 900 }
export const PHONE = { width: 390, height: 844 }

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer()
    srv.once('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

/**
 * Types `text` and Enter as a scanner (or a person) does, with the keys stamped `gapMs` apart.
 * The page reads a burst from the keys' own times, and a busy test machine can hold Playwright's
 * keys back by more than a scanner's gap; the browser's input protocol takes the time each key
 * was pressed, so the page sees the same times however long the keys take to arrive.
 */
export async function typeTimed(page, text, gapMs) {
  const cdp = await page.context().newCDPSession(page)
  try {
    let at = Date.now() / 1000
    const key = async (k, extra = {}) => {
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: k, timestamp: at, ...extra })
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: k, timestamp: at + 0.001, ...extra })
      at += gapMs / 1000
    }
    for (const ch of text) await key(ch, { text: ch })
    await key('Enter', { code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' })
  } finally {
    await cdp.detach()
  }
}

/** True once a Redis server at 127.0.0.1:port answers PING. */
function redisAnswers(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1')
    const done = (ok) => {
      sock.destroy()
      resolve(ok)
    }
    sock.setTimeout(1000, () => done(false))
    sock.once('error', () => done(false))
    sock.once('connect', () => sock.write('PING\r\n'))
    sock.once('data', (d) => done(String(d).startsWith('+PONG')))
  })
}

function required(name) {
  const v = process.env[name]
  if (!v) throw new Error(`${name} is not set: run through scripts/test, or start tests/support/services.sh and source its env`)
  return v
}

function psql(url, sql) {
  execFileSync('psql', [url, '-qAtX', '-v', 'ON_ERROR_STOP=1', '-c', sql], { stdio: ['ignore', 'pipe', 'pipe'] })
}

/** An API client for one token, answering parsed JSON or throwing {status, message}. */
export function apiClient(base, token) {
  async function call(method, p, body, headers = {}) {
    const res = await fetch(`${base}/api/v1${p}`, {
      method,
      headers: {
        ...(token ? { Authorization: `Bearer ${token}` } : {}),
        ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}),
        ...headers,
      },
      body: body !== undefined ? JSON.stringify(body) : undefined,
    })
    const text = await res.text()
    let data = text
    try {
      data = text ? JSON.parse(text) : undefined
    } catch {
      // plain text
    }
    if (!res.ok) {
      const err = new Error(`${method} ${p}: ${res.status} ${data?.error ?? text}`)
      err.status = res.status
      err.body = data
      throw err
    }
    return data
  }
  return {
    token,
    get: (p, headers) => call('GET', p, undefined, headers),
    post: (p, body, headers) => call('POST', p, body ?? {}, headers),
    put: (p, body, headers) => call('PUT', p, body ?? {}, headers),
    del: (p, headers) => call('DELETE', p, undefined, headers),
  }
}

export class Stack {
  constructor() {
    this.tmp = ''
    this.server = null
    this.browser = null
    this.base = ''
    this.dbName = ''
    this.pgURL = ''
    this.tokens = new Map()
    this.contexts = new Set()
  }

  /** Starts database, server and browser; throws with the server's log when it fails. */
  static async start({ chromium }) {
    const s = new Stack()
    try {
      await s.#startServer()
      s.browser = await chromium.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--lang=zh-CN', '--disable-dev-shm-usage'],
      })
    } catch (e) {
      await s.stop()
      throw e
    }
    return s
  }

  async #startRedis() {
    const port = await freePort()
    const dir = path.join(this.tmp, 'redis')
    mkdirSync(dir)
    this.redis = spawn('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no', '--dir', dir], {
      stdio: 'ignore',
    })
    const deadline = Date.now() + 20_000
    while (!(await redisAnswers(port))) {
      if (this.redis.exitCode !== null) throw new Error(`redis-server exited with ${this.redis.exitCode}`)
      if (Date.now() > deadline) throw new Error('redis-server did not answer within 20 s')
      await sleep(100)
    }
    return `127.0.0.1:${port}`
  }

  async #startServer() {
    const serverBin = process.env.VARROWDESK_SERVER || path.join(repoRoot, 'build/dev/bin/server')
    if (!existsSync(serverBin)) throw new Error(`server binary ${serverBin} is missing: build the dev preset`)
    if (!existsSync(path.join(path.dirname(serverBin), 'admin/index.html'))) {
      throw new Error(`no console beside ${serverBin} (admin/index.html): build the dev preset`)
    }
    const pg = required('SPECIMEN_TEST_PG_URL')
    required('SPECIMEN_TEST_REDIS_ADDR')
    this.tmp = mkdtempSync(path.join(os.tmpdir(), 'varrowdesk-e2e-'))
    // A Redis of this run's own: sessions are kept per user id, so two stacks sharing one
    // Redis (the suite's parts run side by side) would sign each other's users out.
    const redis = await this.#startRedis()
    this.redisAddr = redis
    this.dbName = `console_e2e_${process.pid}_${Date.now() % 100000}`
    psql(pg, `CREATE DATABASE ${this.dbName}`)
    this.pgURL = pg.replace(/\/[^/?]*(\?.*)?$/, `/${this.dbName}?sslmode=disable`)
    const port = await freePort()
    this.base = `http://127.0.0.1:${port}`
    const env = {
      PATH: process.env.PATH,
      TZ: process.env.TZ || 'Asia/Shanghai',
      DATABASE_URL: this.pgURL,
      REDIS_ADDR: redis,
      HTTP_ADDR: `127.0.0.1:${port}`,
      DATA_DIR: path.join(this.tmp, 'data'),
      JWT_SECRET: `console-e2e-${process.pid}-0123456789abcdef0123456789`,
      SEED_PASSWORD_ADMIN: ACCOUNTS.super_admin.password,
      SEED_PASSWORD_LABADMIN: ACCOUNTS.lab_admin.password,
      SEED_PASSWORD_TEACHER: ACCOUNTS.teacher.password,
      SEED_PASSWORD_STUDENT: ACCOUNTS.student.password,
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '',
    }
    if (process.env.SPECIMEN_TEST_S3_ENDPOINT) {
      Object.assign(env, {
        MINIO_ENDPOINT: process.env.SPECIMEN_TEST_S3_ENDPOINT,
        MINIO_ACCESS_KEY: process.env.SPECIMEN_TEST_S3_ACCESS ?? '',
        MINIO_SECRET_KEY: process.env.SPECIMEN_TEST_S3_SECRET ?? '',
        MINIO_BUCKET: `console-e2e-${process.pid}`,
      })
    }
    this.logPath = path.join(this.tmp, 'server.log')
    writeFileSync(this.logPath, '')
    this.server = spawn(serverBin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] })
    const append = (chunk) => writeFileSync(this.logPath, chunk, { flag: 'a' })
    this.server.stdout.on('data', append)
    this.server.stderr.on('data', append)
    const deadline = Date.now() + 120_000
    for (;;) {
      if (this.server.exitCode !== null) throw new Error(`the server exited (${this.server.exitCode}):\n${this.log()}`)
      try {
        const res = await fetch(`${this.base}/health`)
        if (res.status === 200) break
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error(`no 200 from /health within 120 s:\n${this.log()}`)
      await sleep(100)
    }
  }

  /** The last lines of the server's log. */
  log(lines = 40) {
    try {
      return readFileSync(this.logPath, 'utf8').split('\n').slice(-lines).join('\n')
    } catch {
      return ''
    }
  }

  /** A console URL: url('/specimens?q=x') → http://127.0.0.1:port/admin/specimens?q=x */
  url(p = '/') {
    return `${this.base}/admin${p.startsWith('/') ? p : `/${p}`}`
  }

  /** A new page in a fresh browser context (no shared storage with other pages). */
  async open({ viewport = DESKTOP, ...options } = {}) {
    const context = await this.browser.newContext({ viewport, locale: 'zh-CN', timezoneId: 'Asia/Shanghai', ...options })
    this.contexts.add(context)
    context.on('close', () => this.contexts.delete(context))
    // Generous: under ctest -j2 the browser shares two cores with sanitizer builds of other suites.
    context.setDefaultTimeout(30_000)
    return context.newPage()
  }

  /** Closes every context opened so far (between tests). */
  async closeContexts() {
    await Promise.all([...this.contexts].map((c) => c.close().catch(() => {})))
    this.contexts.clear()
  }

  /** Signs in through the form at /admin/login and waits for the frame. */
  async signIn(page, role, { path: target } = {}) {
    const a = account(role)
    await page.goto(this.url(target ? `/login?redirect=${encodeURIComponent(target)}` : '/login'))
    await page.fill('input[name="username"]', a.username)
    await page.fill('input[name="password"]', a.password)
    await page.press('input[name="password"]', 'Enter')
    await page.waitForSelector('.layout__header')
  }

  /**
   * The JSON API as a role (one sign-in per role for the whole run; note that it replaces a
   * browser session of the same user), or with a page's own session (api(page)).
   */
  api(roleOrPage) {
    const self = this
    const lazy = (fn) =>
      async (...args) => fn(await self.#clientFor(roleOrPage), ...args)
    return {
      get: lazy((c, ...a) => c.get(...a)),
      post: lazy((c, ...a) => c.post(...a)),
      put: lazy((c, ...a) => c.put(...a)),
      del: lazy((c, ...a) => c.del(...a)),
      token: () => self.#clientFor(roleOrPage).then((c) => c.token),
    }
  }

  async #clientFor(roleOrPage) {
    if (typeof roleOrPage !== 'string') {
      const token = await roleOrPage.evaluate(() => JSON.parse(localStorage.getItem('varrowdesk.session') ?? '{}').token ?? '')
      return apiClient(this.base, token)
    }
    const a = account(roleOrPage)
    if (!this.tokens.has(a.username)) this.tokens.set(a.username, await this.login(roleOrPage))
    return apiClient(this.base, this.tokens.get(a.username))
  }

  /** Signs a role in through the API and answers the token (ends that user's other session). */
  async login(role) {
    const a = account(role)
    const answer = await apiClient(this.base, '').post('/auth/login', { username: a.username, password: a.password })
    this.tokens.set(a.username, answer.token)
    return answer.token
  }

  /** Saves a full-page screenshot as docs/screenshots/console-<name>.png. */
  async screenshot(page, name) {
    mkdirSync(screenshotDir, { recursive: true })
    const file = path.join(screenshotDir, `console-${name}.png`)
    await page.screenshot({ path: file, fullPage: false })
    return file
  }

  async stop() {
    await this.closeContexts()
    if (this.browser) await this.browser.close().catch(() => {})
    this.browser = null
    if (this.server && this.server.exitCode === null) {
      const exited = new Promise((r) => this.server.once('exit', r))
      this.server.kill('SIGTERM')
      const timer = setTimeout(() => this.server?.kill('SIGKILL'), 15_000)
      await exited
      clearTimeout(timer)
    }
    this.server = null
    if (this.redis && this.redis.exitCode === null) {
      const exited = new Promise((r) => this.redis.once('exit', r))
      this.redis.kill('SIGKILL')
      await exited
    }
    this.redis = null
    if (this.dbName) {
      try {
        psql(process.env.SPECIMEN_TEST_PG_URL, `DROP DATABASE IF EXISTS ${this.dbName} WITH (FORCE)`)
      } catch {
        // the throwaway cluster goes with the run anyway
      }
      this.dbName = ''
    }
    if (this.tmp) rmSync(this.tmp, { recursive: true, force: true })
    this.tmp = ''
  }
}

let current = null

/** The stack of this run (started by run.mjs before the spec files load). */
export function stack() {
  if (!current) throw new Error('the stack is not started: run the suite through e2e/run.mjs')
  return current
}

export function setStack(s) {
  current = s
}
