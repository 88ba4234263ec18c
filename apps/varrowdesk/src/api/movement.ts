// The movement journal: every tracked change of an item's status (the server's movement list).
import { api, type Items } from './client'

export type MoveType = 'inbound' | 'lend' | 'return' | 'scrap' | 'stocktake'

/** The journal's kinds of rows, in the order an item meets them. */
export const MOVE_TYPES: { value: MoveType; label: string; tag: 'success' | 'warning' | 'primary' | 'danger' | 'info' }[] = [
  { value: 'inbound', label: '入库', tag: 'success' },
  { value: 'lend', label: '借出', tag: 'warning' },
  { value: 'return', label: '归还', tag: 'primary' },
  { value: 'scrap', label: '报废', tag: 'danger' },
  { value: 'stocktake', label: '盘点', tag: 'info' },
]

/** The Chinese name of a movement type, or the type itself when it is not one of ours. */
export function moveTypeLabel(type: string): string {
  return MOVE_TYPES.find((t) => t.value === type)?.label ?? type
}

export interface Movement {
  id: number
  move_type: string
  /** Item statuses; "" where there was none (an intake). */
  from_status: string
  to_status: string
  remark: string
  created_at: string
  code: string
  specimen_name: string
  /** The operator's display name; "" when the row names no existing user. */
  operator: string
}

export interface MovementFilter {
  /** Exact type; "" lists every type. */
  move_type?: string
  /** Part of an item code, any case. */
  q?: string
}

/** The most rows the journal answers: the newest ones that match. */
export const MOVEMENT_LIMIT = 200

/** GET /movements: the caller's lab, newest first, at most MOVEMENT_LIMIT rows, no paging. */
export const listMovements = (filter: MovementFilter = {}) =>
  api.get<Items<Movement>>('/movements', { move_type: filter.move_type, q: filter.q?.trim() })
