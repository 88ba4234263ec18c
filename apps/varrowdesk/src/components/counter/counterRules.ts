// The counter's small rules, apart from the page: which key answers a return's verdict, what
// a compensation amount may be, and when a scan repeats the one before it.

export type Verdict = 'intact' | 'damaged' | 'missing'

/** The verdicts in the order of their keys: 1 完好, 2 损坏, 3 缺失. */
export const VERDICTS: readonly Verdict[] = ['intact', 'damaged', 'missing']

/** The verdict a key picks while a return waits for one, or null for any other key. */
export function verdictKey(key: string): Verdict | null {
  const at = ['1', '2', '3'].indexOf(key)
  return at < 0 ? null : VERDICTS[at]
}

/** Largest amount the server stores: ten digits before the point, two after. */
export const MAX_AMOUNT = 9_999_999_999.99

/**
 * A typed compensation amount as a number, or the reason it cannot be sent: a plain decimal,
 * at least 0, at most two places after the point, below the column's limit.
 */
export function parseAmount(text: string): { amount: number } | { error: string } {
  const t = text.trim()
  if (!t) return { error: '请输入赔偿金额（可填 0）' }
  if (!/^\d+(\.\d*)?$|^\.\d+$/.test(t)) return { error: '赔偿金额应为不小于 0 的数字' }
  if (/\.\d{3,}$/.test(t)) return { error: '赔偿金额最多两位小数' }
  const amount = Number(t)
  if (!Number.isFinite(amount) || amount > MAX_AMOUNT) return { error: '赔偿金额太大' }
  return { amount }
}

/**
 * How long after a confirmed scan the same code counts as scanned twice in a row (a scanner's
 * double read, a second press): the second one repeats the first one's action, so the server
 * refuses it instead of the counter turning a hand-out into a return.
 */
export const REPEAT_WINDOW_MS = 10_000

export interface FinishedScan {
  code: string
  /** True when the scan's lend or return was confirmed by the server. */
  confirmed: boolean
  /** When it finished (ms, Date.now()). */
  finishedAt: number
}

/** True when a code scanned at `scannedAt` repeats the previous scan of the counter. */
export function repeatsPrevious(previous: FinishedScan | null, code: string, scannedAt: number): boolean {
  return previous !== null && previous.confirmed && previous.code === code && scannedAt - previous.finishedAt < REPEAT_WINDOW_MS
}
