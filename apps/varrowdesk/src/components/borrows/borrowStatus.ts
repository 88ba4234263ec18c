// An order's statuses in Chinese, in the order an order passes through them. The server keeps
// no dictionary for them, so the console names them here (lists, filters, detail, counter).
export const BORROW_STATUSES = [
  { value: 'pending', label: '待审批', tag: 'warning' },
  { value: 'approved', label: '已通过', tag: 'primary' },
  { value: 'rejected', label: '已驳回', tag: 'info' },
  { value: 'lent', label: '已借出', tag: 'primary' },
  { value: 'partial_return', label: '部分归还', tag: 'warning' },
  { value: 'overdue', label: '已逾期', tag: 'danger' },
  { value: 'returned', label: '已归还', tag: 'success' },
] as const

export type BorrowStatus = (typeof BORROW_STATUSES)[number]['value']
export type TagType = (typeof BORROW_STATUSES)[number]['tag']

const byValue = new Map<string, (typeof BORROW_STATUSES)[number]>(BORROW_STATUSES.map((s) => [s.value, s]))

/** The Chinese name of a status; an unknown value is shown as sent. */
export const borrowStatusLabel = (status: string): string => byValue.get(status)?.label ?? status
export const borrowStatusTag = (status: string): TagType | 'info' => byValue.get(status)?.tag ?? 'info'
