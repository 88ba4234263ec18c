// Runs the browser suite: every e2e/*.spec.mjs (or those whose names contain an argument:
// `node e2e/run.mjs frame`) in one process against one stack and one Chromium, with Node's
// own test runner (`node --test-name-pattern=<regex> e2e/run.mjs` runs matching tests only).
// Exits 77 (skipped) when Chromium is missing.
import { existsSync, readdirSync } from 'node:fs'
import path from 'node:path'
import { after } from 'node:test'
import { pathToFileURL } from 'node:url'
import { CHROMIUM, Stack, setStack } from './harness.mjs'

const SKIP = 77

if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: no Chromium at ${CHROMIUM} (apt-get install chromium, or set VARROWDESK_CHROMIUM); the console's browser suite did not run`)
  process.exit(SKIP)
}

const { chromium } = await import('playwright-core')

const here = path.dirname(new URL(import.meta.url).pathname)
const filters = process.argv.slice(2)
const specs = readdirSync(here)
  .filter((f) => f.endsWith('.spec.mjs'))
  .filter((f) => !filters.length || filters.some((w) => f.includes(w)))
  .sort()
if (!specs.length) {
  console.error(`console e2e: no spec file matches ${filters.join(', ')}`)
  process.exit(1)
}

let stack
try {
  stack = await Stack.start({ chromium })
} catch (e) {
  console.error(`console e2e: the stack did not start: ${e.message}`)
  process.exit(1)
}
setStack(stack)

// Stop everything whatever happens: after the last test, on a signal, and at exit.
after(() => stack.stop())
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    stack.stop().finally(() => process.exit(128 + (signal === 'SIGINT' ? 2 : 15)))
  })
}
process.on('exit', () => {
  if (stack.server && stack.server.exitCode === null) stack.server.kill('SIGKILL')
  if (stack.redis && stack.redis.exitCode === null) stack.redis.kill('SIGKILL')
})

console.log(`# console e2e: ${specs.join(', ')} against ${stack.base}`)
for (const spec of specs) await import(pathToFileURL(path.join(here, spec)).href)
