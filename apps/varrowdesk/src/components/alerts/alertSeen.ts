// Which alerts a user has not looked at yet. The browser remembers, per user, the newest alert
// shown when 提醒 was last opened; alerts with a larger id came later. Nothing of this goes to
// the server: another browser starts afresh.
import type { Alert } from '@/api/borrow'

export interface Seen {
  /** The newest alert id shown. */
  id: number
  /** Its filing time, as the server wrote it. */
  at: string
}

export const seenKey = (userId: number) => `varrowdesk.alertsSeen.${userId}`

export function readSeen(userId: number): Seen | null {
  try {
    const raw = localStorage.getItem(seenKey(userId))
    if (!raw) return null
    const s = JSON.parse(raw) as Partial<Seen>
    return typeof s.id === 'number' && Number.isFinite(s.id) ? { id: s.id, at: typeof s.at === 'string' ? s.at : '' } : null
  } catch {
    return null
  }
}

/** Remembers the newest of `alerts` as seen; an older list never moves the mark back. */
export function writeSeen(userId: number, alerts: readonly Alert[]): void {
  const newest = alerts.reduce<Alert | null>((top, a) => (!top || a.id > top.id ? a : top), null)
  const before = readSeen(userId)
  if (!newest || (before && before.id >= newest.id)) return
  try {
    localStorage.setItem(seenKey(userId), JSON.stringify({ id: newest.id, at: newest.created_at }))
  } catch {
    // storage full or blocked: the badge simply counts again next time
  }
}

/** How many of `alerts` came after the mark; with no mark (never opened) all of them. */
export function unreadCount(alerts: readonly Alert[], seen: Seen | null): number {
  return seen ? alerts.filter((a) => a.id > seen.id).length : alerts.length
}
