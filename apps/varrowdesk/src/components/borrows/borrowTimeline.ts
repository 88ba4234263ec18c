// The course of an order, from the times its detail holds: the submission (from the order
// number), the decision, each hand-out and return, the end; and, while items are still out,
// the expected return still to come. Oldest first.
import type { BorrowDetail } from '@/api/borrow'
import { shownTime, submittedAt } from './borrowTime'

export type EventKind = 'submitted' | 'approved' | 'rejected' | 'lent' | 'returned' | 'finished' | 'due'

export interface TimelineEvent {
  kind: EventKind
  /** "2024-05-17 08:30" as the server's clock read it. */
  at: string
  title: string
  /** Who, which item, what was said. */
  detail: string
}

/** Labels of dictionary values (return results), supplied by the page's dictionaries. */
export type Labeler = (type: string, value: string) => string

// Statuses under which items are still out or still to be handed out.
const OPEN = new Set(['approved', 'lent', 'partial_return', 'overdue'])

// Date, time and fraction of a stamp, to order as text: the server writes every time in its
// own zone, and the order number's time is in that zone too.
function sortKey(stamp: string): string {
  const m = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}:\d{2})(\.\d+)?/.exec(stamp)
  return m ? `${m[1]} ${m[2]}${(m[3] ?? '.').padEnd(7, '0')}` : stamp
}

export function buildTimeline(order: BorrowDetail, label: Labeler, now: Date = new Date()): TimelineEvent[] {
  const events: (TimelineEvent & { sort: string; seq: number })[] = []
  const push = (kind: EventKind, stamp: string, title: string, detail: string) => {
    const sort = sortKey(stamp)
    events.push({ kind, at: shownTime(stamp), title, detail, sort, seq: events.length })
  }

  const submitted = submittedAt(order.order_no)
  if (submitted) push('submitted', submitted, '提交申请', `${order.applicant || '申请人'}提交，共 ${order.items.length} 件`)

  for (const a of order.approvals) {
    const approved = a.result === 'approved'
    const who = a.approver ? `${a.approver}${approved ? '通过' : '驳回'}` : ''
    const detail = [who, a.comment ? `意见：${a.comment}` : ''].filter(Boolean).join('，')
    push(approved ? 'approved' : 'rejected', a.created_at, approved ? '审批通过' : '审批驳回', detail)
  }

  for (const line of order.items) {
    if (line.lend_confirmed_at) push('lent', line.lend_confirmed_at, '借出', `${line.code} ${line.name}`)
  }
  for (const line of order.items) {
    if (line.returned_at) {
      const result = line.return_result ? `（${label('return_result', line.return_result)}）` : ''
      push('returned', line.returned_at, '归还', `${line.code} ${line.name}${result}`)
    }
  }

  if (order.actual_return_time) push('finished', order.actual_return_time, '全部归还', '借用单完成')

  if (OPEN.has(order.status) && order.expect_return_time) {
    const late = order.status === 'overdue' || new Date(order.expect_return_time).getTime() < now.getTime()
    push('due', order.expect_return_time, late ? '已过预计归还时间' : '预计归还', late ? '尚有标本未归还' : '')
  }

  // A stable sort: events of the same second keep the order they were added in.
  events.sort((x, y) => (x.sort < y.sort ? -1 : x.sort > y.sort ? 1 : x.seq - y.seq))
  return events.map(({ kind, at, title, detail }) => ({ kind, at, title, detail }))
}
