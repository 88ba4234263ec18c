import { describe, expect, it } from 'vitest'
import type { StocktakeLine } from '@/api/stock'
import { currentStatuses, filterLines, lineOfCode, planConfirmation, progressOf, recorded, type ItemStatusRow } from './stocktake'

const line = (id: number, code: string, expected: string, actual = '', name = '鲫鱼浸制标本'): StocktakeLine =>
  recorded({ id, code, name, expected_status: expected, actual_status: '', diff: false }, actual)

describe('a snapshot being counted', () => {
  const lines = [
    line(1, 'SP0001', 'in_stock', 'in_stock'),
    line(2, 'SP0002', 'in_stock', 'damaged'),
    line(3, 'SP0003', 'borrowed', '', '家兔骨骼标本'),
    line(4, 'SP0004', 'lost', 'lost'),
  ]

  it('counts progress and differences by the server’s rule', () => {
    expect(progressOf(lines)).toEqual({ total: 4, counted: 3, diffs: 1, percent: 75 })
    expect(progressOf([])).toEqual({ total: 0, counted: 0, diffs: 0, percent: 0 })
    // Withdrawing a count clears its difference too.
    expect(recorded(lines[1], '')).toMatchObject({ actual_status: '', diff: false })
  })

  it.each([
    ['all', '', [1, 2, 3, 4]],
    ['uncounted', '', [3]],
    ['counted', '', [1, 2, 4]],
    ['diff', '', [2]],
    ['all', ' sp000 ', [1, 2, 3, 4]],
    ['all', '兔', [3]],
    ['counted', '0003', []],
  ] as const)('view %s with search "%s" shows rows %j', (view, q, ids) => {
    expect(filterLines(lines, view, q).map((l) => l.id)).toEqual(ids)
  })

  it('finds a scanned code exactly, then ignoring case, never by a part of it', () => {
    expect(lineOfCode(lines, ' SP0003 ')?.id).toBe(3)
    expect(lineOfCode(lines, 'sp0004')?.id).toBe(4)
    expect(lineOfCode(lines, 'SP000')).toBeUndefined()
    expect(lineOfCode(lines, '  ')).toBeUndefined()
  })
})

describe('what a confirmation changes', () => {
  it('compares the found status with the item’s status now, not with the expected one', () => {
    const lines = [
      line(1, 'A1', 'in_stock', 'in_stock'), // lent since: set back to in_stock
      line(2, 'A2', 'in_stock', 'lost'), // flagged, but already lost by now: no change
      line(3, 'A3', 'in_stock', 'damaged'), // flagged and still in stock: a change
      line(4, 'A4', 'in_stock', 'in_stock'), // as it was: no change
      line(5, 'A5', 'reserved'), // not counted: left alone
      line(6, 'A6', 'in_stock', 'scrapped'), // its status could not be read
    ]
    const now = new Map([
      ['A1', 'borrowed'],
      ['A2', 'lost'],
      ['A3', 'in_stock'],
      ['A4', 'in_stock'],
      ['A5', 'in_stock'],
    ])
    const plan = planConfirmation(lines, now)
    expect(plan.changes.map((c) => [c.code, c.from, c.to])).toEqual([
      ['A1', 'borrowed', 'in_stock'],
      ['A3', 'in_stock', 'damaged'],
    ])
    expect([plan.unchanged, plan.uncounted, plan.unknown.map((l) => l.code)]).toEqual([2, 1, ['A6']])
  })
})

describe('reading the items’ statuses now', () => {
  // An item list over a fixed set of items that answers at most `cap` rows, newest first, and
  // records what it was asked.
  function lister(items: ItemStatusRow[], cap: number, failing = new Set<string>()) {
    const asked: string[] = []
    const list = async (query: { status?: string; q?: string }) => {
      asked.push(query.status ? `status=${query.status}` : `q=${query.q}`)
      if (query.q && failing.has(query.q)) throw new Error('读取单件失败')
      const rows = items.filter((i) => (query.status ? i.status === query.status : i.code.includes(query.q ?? '')))
      return { items: rows.reverse().slice(0, cap) }
    }
    return { list, asked }
  }

  it('takes every item missing from short lists of the other statuses as in stock', async () => {
    const { list, asked } = lister(
      [
        { code: 'SP01', status: 'in_stock' },
        { code: 'SP02', status: 'damaged' },
        { code: 'SP03', status: 'borrowed' },
      ],
      200,
    )
    const got = await currentStatuses(['SP01', 'SP02', 'SP03'], list, 200)
    expect(Object.fromEntries(got)).toEqual({ SP01: 'in_stock', SP02: 'damaged', SP03: 'borrowed' })
    expect(asked.every((a) => a.startsWith('status='))).toBe(true)
    expect(asked).not.toContain('status=in_stock')
  })

  it('looks codes up one by one when a status list came back full', async () => {
    // Two lost items fill a list capped at 2: SP1's status is not known from the lists.
    const items = [
      { code: 'SP1', status: 'lost' },
      { code: 'SP10', status: 'in_stock' },
      { code: 'SP2', status: 'lost' },
      { code: 'SP3', status: 'lost' },
      { code: 'SP4', status: 'in_stock' },
    ]
    const { list, asked } = lister(items, 2, new Set(['SP4']))
    const got = await currentStatuses(['SP1', 'SP10', 'SP3', 'SP4'], list, 2)
    // SP1 is found by its exact code although "SP10" also contains it; SP4's lookup failed.
    expect(Object.fromEntries(got)).toEqual({ SP1: 'lost', SP10: 'in_stock', SP3: 'lost' })
    expect(asked.filter((a) => a.startsWith('q=')).sort()).toEqual(['q=SP1', 'q=SP10', 'q=SP4'])
  })

  it('asks nothing for no codes', async () => {
    const { list, asked } = lister([], 200)
    expect((await currentStatuses([], list, 200)).size).toBe(0)
    expect(asked).toEqual([])
  })
})
