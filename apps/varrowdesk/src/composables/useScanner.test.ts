import { describe, expect, it } from 'vitest'
import { createScanBuffer } from './useScanner'

// Feeds keys at the given times (ms); answers what each Enter produced.
function typed(keys: [string, number][], options = {}) {
  const buffer = createScanBuffer(options)
  const codes: (string | null)[] = []
  for (const [key, at] of keys) {
    const out = buffer.key(key, at)
    if (key === 'Enter' || key === 'Tab') codes.push(out)
  }
  return codes
}

// A code typed at `gap` ms per key, starting at `from`, then Enter after `gap`.
function burst(code: string, from: number, gap: number): [string, number][] {
  const keys: [string, number][] = [...code].map((ch, i) => [ch, from + i * gap])
  keys.push(['Enter', from + code.length * gap])
  return keys
}

describe('scanner bursts', () => {
  const cases: [string, [string, number][], (string | null)[]][] = [
    ['a scanner burst', burst('SP202405170012', 0, 8), ['SP202405170012']],
    ['a person typing', burst('SP202405170012', 0, 120), [null]],
    ['too short to be a code', burst('SP1', 0, 5), [null]],
    ['Shift between characters changes nothing', [['Shift', 0], ['S', 2], ['Shift', 4], ['P', 6], ['1', 8], ['2', 10], ['Enter', 12]], ['SP12']],
    ['Tab ends a burst like Enter', [...burst('SP12345', 0, 5).slice(0, -1), ['Tab', 40]], ['SP12345']],
    // Slow keys before the burst are dropped: the burst starts after the last long pause.
    ['stray keys before a burst', [['x', 0], ['y', 300], ...burst('SP20240517', 1000, 10)], ['SP20240517']],
    ['Enter long after the last key', [...burst('SP12345', 0, 5).slice(0, -1), ['Enter', 500]], [null]],
    ['two bursts in a row', [...burst('SP0001', 0, 5), ...burst('SP0002', 400, 5)], ['SP0001', 'SP0002']],
  ]
  for (const [name, keys, want] of cases) {
    it(name, () => expect(typed(keys)).toEqual(want))
  }

  it('takes its limits from the options', () => {
    expect(typed(burst('AB', 0, 5), { minLength: 2 })).toEqual(['AB'])
    expect(typed(burst('SP12345', 0, 80), { maxGapMs: 100 })).toEqual(['SP12345'])
  })
})
