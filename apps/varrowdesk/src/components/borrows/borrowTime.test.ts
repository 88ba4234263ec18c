import { describe, expect, it } from 'vitest'
import type { BorrowDetail } from '@/api/borrow'
import { loanDays, notBefore, serverTime, submittedAt, timesProblem } from './borrowTime'
import { buildTimeline } from './borrowTimeline'

describe('times sent and read', () => {
  it('sends a picked time as the same instant, with an offset and whole seconds', () => {
    for (const at of [new Date(2024, 4, 17, 8, 30, 5, 999), new Date(2024, 0, 1, 0, 0, 0), new Date(2024, 11, 31, 23, 59, 59)]) {
      const text = serverTime(at)
      expect(text).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2}$/)
      expect(Date.parse(text)).toBe(Math.floor(at.getTime() / 1000) * 1000)
    }
  })

  it.each([
    ['BR20240517083005123', '2024-05-17 08:30:05'],
    ['BR2024051708300512', ''],
    ['SP20240517083005123', ''],
    ['', ''],
  ])('the order number %s was submitted at "%s"', (no, at) => expect(submittedAt(no)).toBe(at))

  // The server's reading of default_borrow_days: a whole number above 0, else 7.
  it.each([
    ['14', 14],
    [' 3 ', 3],
    ['0', 7],
    ['-3', 7],
    ['abc', 7],
    ['2.5', 7],
    ['', 7],
    [undefined, 7],
  ])('loan days of %j → %d', (value, days) => expect(loanDays(value, 7)).toBe(days))
})

describe('picked times', () => {
  const now = new Date(2024, 4, 17, 10, 20, 30)
  const at = (h: number, m: number, s = 0, day = 17) => new Date(2024, 4, day, h, m, s)
  it.each([
    ['now and a week later', at(10, 20, 30), at(10, 20, 30, 24), ''],
    ['earlier in the current minute (the default "now" a moment ago)', at(10, 20, 0), at(12, 0), ''],
    ['a minute in the past', at(10, 19, 59), at(12, 0), '借用时间不能早于现在'],
    ['return equal to borrow', at(11, 0), at(11, 0), '预计归还时间要晚于借用时间'],
    ['return within the same second', at(11, 0, 0), new Date(at(11, 0, 0).getTime() + 500), '预计归还时间要晚于借用时间'],
    ['return before borrow', at(11, 0), at(10, 59), '预计归还时间要晚于借用时间'],
    ['no borrow time', null, at(12, 0), '请选择借用时间'],
    // Left to the server, which adds its configured loan period to the borrow time.
    ['no return time chosen', at(11, 0), null, ''],
    ['no return time chosen, borrow time in the past', at(10, 0), null, '借用时间不能早于现在'],
  ])('%s', (_, borrowAt, expectAt, problem) => expect(timesProblem({ borrowAt, expectAt }, now)).toBe(problem))

  it('the pickers cannot go before their minimum', () => {
    const min = at(10, 20)
    let value: Date | null = at(9, 0)
    const limits = notBefore(() => min, () => value)
    expect([limits.disabledDate(at(0, 0, 0, 16)), limits.disabledDate(at(0, 0, 0, 17)), limits.disabledDate(at(0, 0, 0, 18))]).toEqual([true, false, false])
    expect(limits.disabledHours()).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9])
    expect(limits.disabledMinutes(10)).toHaveLength(20)
    expect(limits.disabledMinutes(11)).toEqual([])
    // Another day than the minimum's: every hour may be picked.
    value = at(9, 0, 0, 18)
    expect([limits.disabledHours(), limits.disabledMinutes(10)]).toEqual([[], []])
  })
})

describe('timeline', () => {
  const label = (type: string, value: string) => ({ intact: '完好', damaged: '损坏' })[value] ?? `${type}:${value}`
  const order = (patch: Partial<BorrowDetail>): BorrowDetail => ({
    id: 1,
    order_no: 'BR20240517083005123',
    applicant_id: 3,
    applicant: '张老师',
    lab_id: 1,
    purpose: '课堂观察',
    borrow_time: '2024-05-17T08:30:05+08:00',
    expect_return_time: '2024-05-24T08:30:05+08:00',
    actual_return_time: null,
    status: 'pending',
    items: [],
    approvals: [],
    ...patch,
  })
  const line = (id: number, code: string, lent: string | null, returned: string | null, result = '') => ({
    id,
    item_id: id,
    code,
    item_status: 'in_stock',
    name: '鲫鱼浸制标本',
    lend_confirmed_at: lent,
    return_result: result,
    returned_at: returned,
  })
  const kinds = (o: BorrowDetail, now = new Date('2024-05-20T00:00:00+08:00')) => buildTimeline(o, label, now).map((e) => `${e.kind} ${e.at}`)

  it('a returned order runs from submission to the end, oldest first, whatever order the lines hold', () => {
    const o = order({
      status: 'returned',
      actual_return_time: '2024-05-20T16:00:00.5+08:00',
      approvals: [{ result: 'approved', comment: '按时归还', created_at: '2024-05-17T09:00:00+08:00', approver: '实验室管理员' }],
      // The second line went out first and came back last; fractions order within a second.
      items: [line(1, 'SP1', '2024-05-18T10:00:00.75+08:00', '2024-05-20T15:00:00+08:00', 'intact'), line(2, 'SP2', '2024-05-18T10:00:00.2+08:00', '2024-05-20T16:00:00.5+08:00', 'damaged')],
    })
    expect(kinds(o)).toEqual([
      'submitted 2024-05-17 08:30',
      'approved 2024-05-17 09:00',
      'lent 2024-05-18 10:00',
      'lent 2024-05-18 10:00',
      'returned 2024-05-20 15:00',
      'returned 2024-05-20 16:00',
      'finished 2024-05-20 16:00',
    ])
    const events = buildTimeline(o, label)
    expect(events.filter((e) => e.kind === 'lent').map((e) => e.detail)).toEqual(['SP2 鲫鱼浸制标本', 'SP1 鲫鱼浸制标本'])
    expect(events.filter((e) => e.kind === 'returned').map((e) => e.detail)).toEqual(['SP1 鲫鱼浸制标本（完好）', 'SP2 鲫鱼浸制标本（损坏）'])
    expect(events[1].detail).toBe('实验室管理员通过，意见：按时归还')
  })

  it.each([
    ['pending: nothing is due yet', 'pending', [], ['submitted 2024-05-17 08:30']],
    ['rejected: nothing is due', 'rejected', [{ result: 'rejected', comment: '', created_at: '2024-05-17T09:00:00+08:00', approver: '实验室管理员' }], ['submitted 2024-05-17 08:30', 'rejected 2024-05-17 09:00']],
    ['approved: the return is still to come', 'approved', [{ result: 'approved', comment: '', created_at: '2024-05-17T09:00:00+08:00', approver: '' }], ['submitted 2024-05-17 08:30', 'approved 2024-05-17 09:00', 'due 2024-05-24 08:30']],
  ])('%s', (_, status, approvals, want) => expect(kinds(order({ status, approvals }))).toEqual(want))

  it('a late order says so', () => {
    const late = buildTimeline(order({ status: 'overdue' }), label, new Date('2024-05-25T00:00:00+08:00')).at(-1)
    expect([late?.kind, late?.title]).toEqual(['due', '已过预计归还时间'])
  })
})
