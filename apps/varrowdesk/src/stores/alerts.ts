// The alerts the signed-in user may see, and how many of them are unread (for the side menu's
// badge). The list is asked of the server at most once a minute unless a page wants it fresh;
// calls made while one is on its way share it. A change of user or of the super
// administrator's lab asks again, since each sees other alerts.
import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { listAlerts, type Alert } from '@/api/borrow'
import { readSeen, unreadCount, writeSeen } from '@/components/alerts/alertSeen'
import { useSession } from './session'

/** The badge's list is not asked for again within this many milliseconds. */
export const ALERT_REFRESH_MS = 60_000

export const useAlertStore = defineStore('alerts', () => {
  const session = useSession()
  /** Alerts newer than the newest one seen on 提醒. */
  const unread = ref(0)
  /** The last list the server answered, newest first. */
  const latest = shallowRef<Alert[] | null>(null)
  let latestScope = ''
  let fetchedAt = 0
  let inflight: { scope: string; answer: Promise<Alert[]> } | null = null

  const userId = () => session.user?.id ?? 0
  const scope = () => `${userId()}@${session.labHeader ?? ''}`

  function take(alerts: Alert[], forScope: string) {
    if (forScope !== scope()) return
    latest.value = alerts
    latestScope = forScope
    fetchedAt = Date.now()
    unread.value = unreadCount(alerts, readSeen(userId()))
  }

  /**
   * The visible alerts: the kept list when it is younger than maxAge milliseconds and belongs
   * to this user and lab, else the server's answer (shared with a call already on its way).
   */
  function load(maxAge = ALERT_REFRESH_MS): Promise<Alert[]> {
    const mine = scope()
    if (latest.value && latestScope === mine && Date.now() - fetchedAt < maxAge) return Promise.resolve(latest.value)
    if (inflight?.scope === mine) return inflight.answer
    const answer = listAlerts().then((a) => {
      take(a.items, mine)
      return a.items
    })
    const entry = { scope: mine, answer }
    inflight = entry
    const done = () => {
      if (inflight === entry) inflight = null
    }
    answer.then(done, done)
    return answer
  }

  /** The user has looked at these alerts (提醒 is open): none of them counts as unread. */
  function markSeen(alerts: Alert[]) {
    writeSeen(userId(), alerts)
    take(alerts, scope())
  }

  return { unread, latest, load, markSeen }
})
