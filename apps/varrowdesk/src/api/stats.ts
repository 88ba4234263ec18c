// The workbench counters, statistics and their CSV export (the server's stats handlers).
import { api, type Progress } from './client'

export interface Dashboard {
  pending_approval: number
  pending_lend: number
  overdue: number
  pending_compensation: number
  alerts: number
}

export interface StatsFilter {
  /** Dates, "2024-03-05". */
  from?: string
  to?: string
  class_name?: string
  category?: string
}

export interface Stats {
  stock: { status: string; count: number }[]
  borrow_count: number
  overdue_count: number
  /** At most 20 applicants, largest count first. */
  usage: { name: string; class_name: string; count: number }[]
  stocktake_diff: number
}

export const dashboard = () => api.get<Dashboard>('/dashboard')
/** The figures narrowed by the filters; a date the server cannot read is refused with its message. */
export const stats = (filter: StatsFilter = {}) => api.get<Stats>('/stats', { ...filter })

export type ExportKind = 'stock' | 'borrow' | 'usage'

/** The kinds of CSV the server writes, in the order the page offers them. */
export const EXPORT_KINDS: readonly { kind: ExportKind; label: string }[] = [
  { kind: 'stock', label: '库存清单' },
  { kind: 'borrow', label: '借用单' },
  { kind: 'usage', label: '借阅统计' },
]

/**
 * Downloads the CSV of one kind with the filters in force, saved as the server sent it under
 * the server's file name; resolves with the file's bytes.
 */
export const exportStats = (kind: ExportKind, filter: StatsFilter = {}, onProgress?: (p: Progress) => void) =>
  api.download(`/stats/export?${new URLSearchParams({ kind, ...clean(filter) })}`, undefined, onProgress)

function clean(filter: StatsFilter): Record<string, string> {
  return Object.fromEntries(Object.entries(filter).filter(([, v]) => v !== undefined && v !== '')) as Record<string, string>
}
