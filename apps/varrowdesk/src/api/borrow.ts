// Borrow orders, lending and returning, compensations and alerts (the server's borrow
// handlers).
import { ApiError, api, type Items, type Ok } from './client'

export interface BorrowRow {
  id: number
  order_no: string
  purpose: string
  borrow_time: string | null
  expect_return_time: string | null
  actual_return_time: string | null
  /** pending, approved, rejected, lent, partial_return, returned, overdue, … */
  status: string
  applicant: string
  class_name: string
  item_count: number
}

export interface BorrowLine {
  id: number
  item_id: number
  code: string
  item_status: string
  name: string
  lend_confirmed_at: string | null
  return_result: string
  returned_at: string | null
}

export interface Approval {
  result: string
  comment: string
  created_at: string
  approver: string
}

export interface BorrowDetail {
  id: number
  order_no: string
  applicant_id: number
  applicant: string
  lab_id: number
  purpose: string
  borrow_time: string | null
  expect_return_time: string | null
  actual_return_time: string | null
  status: string
  items: BorrowLine[]
  approvals: Approval[]
}

export interface BorrowInput {
  item_ids: number[]
  purpose: string
  /**
   * Dates or date-times: "2024-03-05", "2024-03-05 08:30" (the server's local time) or RFC 3339
   * with an offset ("2024-03-05T08:30:00+08:00"). Left out: now, and now plus the configured
   * loan period.
   */
  borrow_time?: string
  expect_return_time?: string
}

/** GET /borrows answers at most this many orders, newest first, without paging. */
export const BORROW_LIST_MAX = 200

/** The loan period the server gives an order without an expected return time, unless configured. */
export const DEFAULT_BORROW_DAYS = 7

export interface BorrowQuery {
  /** One order status (exact); empty for all. */
  status?: string
}

/** Newest first, at most BORROW_LIST_MAX; teachers and students get their own orders only. */
export const listBorrows = (query: BorrowQuery = {}) => api.get<Items<BorrowRow>>('/borrows', { ...query })
/** POST /borrows: the items are reserved at once; the order waits for a decision. */
export const createBorrow = (input: BorrowInput) => api.post<{ id: number; order_no: string }>('/borrows', input)
export const getBorrow = (id: number) => api.get<BorrowDetail>(`/borrows/${id}`)

/**
 * Whether the caller may apply: an empty application is refused for its emptiness (400) when
 * the role holds the right and for the right (403) when not, and writes nothing either way.
 * The menu tree never carries permission-only rights, so this is how the console learns it.
 */
export async function mayApply(): Promise<boolean> {
  try {
    await api.post('/borrows', {}, { quiet: true })
    return true
  } catch (e) {
    return !(e instanceof ApiError && e.status === 403)
  }
}

export type ApprovalResult = 'approved' | 'rejected'

/** POST /borrows/:id/approve on a pending order; a rejection puts its reserved items back in stock. */
export const approveBorrow = (id: number, result: ApprovalResult, comment = '') =>
  api.post<Ok>(`/borrows/${id}/approve`, { result, comment })
/** Hands out one item of an approved order, by its code. */
export const lendItem = (id: number, code: string) => api.post<Ok>(`/borrows/${id}/lend`, { code })

export interface ReturnInput {
  code: string
  result: 'intact' | 'damaged' | 'missing'
  /** Compensation owed when the item is not intact. */
  amount?: number
  remark?: string
}

export const returnItem = (id: number, input: ReturnInput) => api.post<Ok>(`/borrows/${id}/return`, input)

export interface Compensation {
  id: number
  order_id: number
  order_no: string
  code: string
  specimen_name: string
  person: string
  amount: number
  reason: string
  /** pending, paid, waived */
  status: string
  remark: string
  created_at: string
}

export const listCompensations = (query: { status?: string } = {}) =>
  api.get<Items<Compensation>>('/compensations', { ...query })
export const resolveCompensation = (id: number, input: { status: 'paid' | 'waived' | 'pending'; amount?: number; remark?: string }) =>
  api.post<Ok>(`/compensations/${id}/resolve`, input)

export interface Alert {
  id: number
  alert_type: string
  ref_type: string
  ref_id: number | null
  message: string
  created_at: string
}

/** Newest first, at most 200. */
export const listAlerts = () => api.get<Items<Alert>>('/alerts')
