// What the stocktake pages compute from a snapshot: the progress of the count, the rows a view
// shows, and what a confirmation will change.
import type { StocktakeLine } from '@/api/stock'

/** The statuses a counter may record, in the order of the item_status dictionary. */
export const FOUND_STATUSES = ['in_stock', 'reserved', 'borrowed', 'damaged', 'lost', 'scrapped'] as const

/** The found status a scan records: the item is on its shelf. */
export const SCANNED_STATUS = 'in_stock'

export interface Progress {
  total: number
  counted: number
  diffs: number
  /** 0–100, whole. */
  percent: number
}

export const isCounted = (line: StocktakeLine) => line.actual_status !== ''

export function progressOf(lines: readonly StocktakeLine[]): Progress {
  let counted = 0
  let diffs = 0
  for (const line of lines) {
    if (isCounted(line)) counted++
    if (line.diff) diffs++
  }
  const total = lines.length
  return { total, counted, diffs, percent: total ? Math.floor((counted * 100) / total) : 0 }
}

export type LineView = 'all' | 'uncounted' | 'counted' | 'diff'

/** The rows of one view whose code (or specimen name) contains `q`, case aside. */
export function filterLines(lines: readonly StocktakeLine[], view: LineView, q: string): StocktakeLine[] {
  const needle = q.trim().toLowerCase()
  return lines.filter((line) => {
    if (view === 'uncounted' && isCounted(line)) return false
    if (view === 'counted' && !isCounted(line)) return false
    if (view === 'diff' && !line.diff) return false
    return !needle || line.code.toLowerCase().includes(needle) || line.name.toLowerCase().includes(needle)
  })
}

/** The row of a scanned code: exactly, else ignoring case (a scanner may send lower case). */
export function lineOfCode(lines: readonly StocktakeLine[], code: string): StocktakeLine | undefined {
  const text = code.trim()
  if (!text) return undefined
  const upper = text.toUpperCase()
  return lines.find((l) => l.code === text) ?? lines.find((l) => l.code.toUpperCase() === upper)
}

/** The row as the server keeps it after recording `status` (the same difference rule). */
export function recorded(line: StocktakeLine, status: string): StocktakeLine {
  return { ...line, actual_status: status, diff: status !== '' && status !== line.expected_status }
}

export interface Change {
  lineId: number
  code: string
  name: string
  /** The item's status now. */
  from: string
  /** The counted status it will get. */
  to: string
}

export interface ConfirmationPlan {
  changes: Change[]
  /** Counted rows whose item already has the counted status: left as they are. */
  unchanged: number
  /** Rows without a found status: confirmation leaves their items as they are. */
  uncounted: number
  /** Counted rows whose item's status now could not be read. */
  unknown: StocktakeLine[]
}

/**
 * What confirming will do: every counted row whose found status differs from the item's status
 * now (not the expected one) is a change; uncounted rows change nothing.
 */
export function planConfirmation(lines: readonly StocktakeLine[], statusNow: ReadonlyMap<string, string>): ConfirmationPlan {
  const plan: ConfirmationPlan = { changes: [], unchanged: 0, uncounted: 0, unknown: [] }
  for (const line of lines) {
    if (!isCounted(line)) {
      plan.uncounted++
      continue
    }
    const now = statusNow.get(line.code)
    if (now === undefined) plan.unknown.push(line)
    else if (now === line.actual_status) plan.unchanged++
    else plan.changes.push({ lineId: line.id, code: line.code, name: line.name, from: now, to: line.actual_status })
  }
  return plan
}

/** One item of GET /specimen-items, as far as the plan needs it. */
export interface ItemStatusRow {
  code: string
  status: string
}

/** GET /specimen-items with a status or a code filter; at most `cap` rows come back. */
export type ItemLister = (query: { status?: string; q?: string }) => Promise<{ items: ItemStatusRow[] }>

/**
 * The status each code's item has now. The item list answers at most `cap` rows per call, so it
 * is asked once per status other than "in_stock": when none of those answers is full, every
 * other item of the caller's labs is "in_stock". Codes still open (a full answer) are looked up
 * one by one, a few at a time; a code whose lookup fails stays unknown.
 */
export async function currentStatuses(codes: readonly string[], list: ItemLister, cap: number): Promise<Map<string, string>> {
  const wanted = new Set(codes)
  const found = new Map<string, string>()
  if (!wanted.size) return found
  const others = FOUND_STATUSES.filter((s) => s !== 'in_stock')
  const answers = await Promise.all(others.map((status) => list({ status })))
  let complete = true
  for (const answer of answers) {
    if (answer.items.length >= cap) complete = false
    for (const item of answer.items) if (wanted.has(item.code)) found.set(item.code, item.status)
  }
  const open = [...wanted].filter((code) => !found.has(code))
  if (complete) {
    for (const code of open) found.set(code, 'in_stock')
    return found
  }
  const PARALLEL = 4
  for (let i = 0; i < open.length; i += PARALLEL) {
    await Promise.all(
      open.slice(i, i + PARALLEL).map(async (code) => {
        try {
          const hit = (await list({ q: code })).items.find((item) => item.code === code)
          if (hit) found.set(code, hit.status)
        } catch {
          // stays unknown: the dialog names it
        }
      }),
    )
  }
  return found
}

/** What one scan did, as the result line under the scan field shows it. */
export interface ScanOutcome {
  /** Tells lines apart (a code may be scanned twice). */
  key: number
  /** ok: recorded; refused: not recorded (unknown code, the server said no); noted: nothing to do. */
  kind: 'ok' | 'refused' | 'noted'
  code: string
  text: string
  /** The specimen's name, when the code is in the snapshot. */
  name?: string
}
