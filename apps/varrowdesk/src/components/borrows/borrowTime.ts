// Times of borrow orders: how the console shows the server's timestamps, how it sends the
// times picked in the apply form, and the rules those picks follow.

const pad = (n: number, width = 2) => String(n).padStart(width, '0')

/** "2024-05-17 08:30" of an RFC 3339 timestamp as the server sends it (its local time); "" for none. */
export function shownTime(stamp: string | null | undefined): string {
  return stamp ? stamp.slice(0, 16).replace('T', ' ') : ''
}

/**
 * A picked time as RFC 3339 with the browser's offset ("2024-05-17T08:30:00+08:00"), whole
 * seconds: the server reads the instant meant whatever its own time zone.
 */
export function serverTime(at: Date): string {
  const offset = -at.getTimezoneOffset()
  const sign = offset >= 0 ? '+' : '-'
  const abs = Math.abs(offset)
  return (
    `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}` +
    `T${pad(at.getHours())}:${pad(at.getMinutes())}:${pad(at.getSeconds())}` +
    `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`
  )
}

/**
 * The submission time that an order number carries: "BR", fourteen digits of the server's
 * local date and time, three random digits. Answered as "2024-05-17 08:30:05"; "" when the
 * number has another form.
 */
export function submittedAt(orderNo: string): string {
  const m = /^BR(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})\d{3}$/.exec(orderNo)
  return m ? `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}:${m[6]}` : ''
}

/** The loan period in days as the server reads the setting: a whole number above 0, else the fallback. */
export function loanDays(value: string | undefined, fallback: number): number {
  const text = (value ?? '').trim()
  if (!/^[+-]?\d+$/.test(text)) return fallback
  const n = Number(text)
  return n > 0 ? n : fallback
}

export const addDays = (at: Date, days: number) => new Date(at.getTime() + days * 24 * 60 * 60 * 1000)

/**
 * The apply form's times, checked as the server would check them and more strictly. No
 * expected return means none was chosen: the server then adds its configured loan period.
 */
export interface PickedTimes {
  borrowAt: Date | null
  expectAt: Date | null
}

/**
 * What is wrong with the picked times, or "" when nothing is. A borrow time before `now`'s
 * minute is refused (the form never moves backwards); a chosen expected return must come
 * after the borrow time, compared in whole seconds as they are sent.
 */
export function timesProblem({ borrowAt, expectAt }: PickedTimes, now: Date): string {
  if (!borrowAt) return '请选择借用时间'
  const minute = new Date(now)
  minute.setSeconds(0, 0)
  if (borrowAt.getTime() < minute.getTime()) return '借用时间不能早于现在'
  if (expectAt && Math.floor(expectAt.getTime() / 1000) <= Math.floor(borrowAt.getTime() / 1000)) return '预计归还时间要晚于借用时间'
  return ''
}

const range = (from: number, to: number) => Array.from({ length: Math.max(0, to - from) }, (_, i) => from + i)
const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()

/**
 * The picker limits that keep a date-time picker at or after `min()`: earlier days, and on
 * min's own day earlier hours and minutes, cannot be picked. `value()` is the picker's current
 * value (the day whose hours are shown).
 */
export function notBefore(min: () => Date, value: () => Date | null) {
  const startOfDay = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime()
  const onMinDay = () => {
    const v = value()
    return v !== null && sameDay(v, min())
  }
  return {
    disabledDate: (day: Date) => startOfDay(day) < startOfDay(min()),
    disabledHours: () => (onMinDay() ? range(0, min().getHours()) : []),
    disabledMinutes: (hour: number) => (onMinDay() && hour === min().getHours() ? range(0, min().getMinutes()) : []),
  }
}
