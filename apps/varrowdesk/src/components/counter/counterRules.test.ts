import { describe, expect, it } from 'vitest'
import { parseAmount, repeatsPrevious, REPEAT_WINDOW_MS } from './counterRules'

describe('compensation amount typed at the counter', () => {
  // What the route stores: a decimal of at most two places, at least 0, below 10^10.
  const cases: [string, number | null][] = [
    ['30', 30],
    [' 0 ', 0],
    ['12.5', 12.5],
    ['.5', 0.5],
    ['7.', 7],
    ['9999999999.99', 9999999999.99],
    ['', null],
    ['-1', null],
    ['1.234', null],
    ['1e3', null],
    ['10000000000', null],
    ['3０', null],
    ['abc', null],
  ]
  it.each(cases)('%j → %j', (text, amount) => {
    const parsed = parseAmount(text)
    if (amount === null) expect(parsed).toHaveProperty('error')
    else expect(parsed).toEqual({ amount })
  })
})

describe('a code scanned twice in a row', () => {
  const done = { code: 'SP202405170012', confirmed: true, finishedAt: 1_000_000 }
  const cases: [string, typeof done | null, string, number, boolean][] = [
    ['same code right after a confirmed scan', done, done.code, done.finishedAt + 300, true],
    ['same code queued before the first one finished', done, done.code, done.finishedAt - 500, true],
    ['same code long after', done, done.code, done.finishedAt + REPEAT_WINDOW_MS, false],
    ['another code', done, 'SP202405170013', done.finishedAt + 300, false],
    ['after a refused or cancelled scan', { ...done, confirmed: false }, done.code, done.finishedAt + 300, false],
    ['the first scan of the session', null, done.code, 0, false],
  ]
  it.each(cases)('%s', (_name, previous, code, at, repeats) => {
    expect(repeatsPrevious(previous, code, at)).toBe(repeats)
  })
})
