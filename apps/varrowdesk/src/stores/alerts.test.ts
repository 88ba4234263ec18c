import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Alert } from '@/api/borrow'

const listAlerts = vi.fn<() => Promise<{ items: Alert[] }>>()
vi.mock('@/api/borrow', () => ({ listAlerts: () => listAlerts() }))

const { useAlertStore, ALERT_REFRESH_MS } = await import('./alerts')
const { useSession } = await import('./session')

/** The browser's storage, as far as the stores use it. */
class MemoryStorage {
  private data = new Map<string, string>()
  getItem = (k: string) => this.data.get(k) ?? null
  setItem = (k: string, v: string) => void this.data.set(k, String(v))
  removeItem = (k: string) => void this.data.delete(k)
}

const alert = (id: number): Alert => ({
  id,
  alert_type: 'overdue',
  ref_type: 'borrow_order',
  ref_id: id * 10,
  message: `借用单 BR${id} 已逾期`,
  created_at: '2024-03-05T08:30:00+08:00',
})
/** Newest first, as the server answers. */
const alerts = (...ids: number[]) => ids.map(alert)

function signedIn(userId: number) {
  const session = useSession()
  session.token = 't'
  session.user = { id: userId, username: `u${userId}`, display_name: '', role_code: 'teacher', role_name: '', lab_id: 1, class_name: '' }
}

beforeEach(() => {
  vi.stubGlobal('localStorage', new MemoryStorage())
  vi.useFakeTimers({ toFake: ['Date'] })
  setActivePinia(createPinia())
  listAlerts.mockReset()
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('alert store', () => {
  it('counts every alert until 提醒 is opened, then only later ones', async () => {
    signedIn(7)
    const store = useAlertStore()
    listAlerts.mockResolvedValueOnce({ items: alerts(3, 2, 1) })
    await store.load()
    expect(store.unread).toBe(3)

    store.markSeen(alerts(3, 2, 1))
    expect(store.unread).toBe(0)

    listAlerts.mockResolvedValueOnce({ items: alerts(5, 4, 3, 2, 1) })
    await store.load(0)
    expect(store.unread).toBe(2)

    // An older list (an answer that was slow) never moves the mark back.
    store.markSeen(alerts(2, 1))
    listAlerts.mockResolvedValueOnce({ items: alerts(5, 4, 3, 2, 1) })
    await store.load(0)
    expect(store.unread).toBe(2)
  })

  it('asks the server once a minute at most, and calls made meanwhile share one request', async () => {
    signedIn(7)
    const store = useAlertStore()
    let release!: (v: { items: Alert[] }) => void
    listAlerts.mockReturnValueOnce(new Promise((r) => (release = r)))
    const first = store.load()
    const second = store.load()
    release({ items: alerts(1) })
    expect(await first).toEqual(await second)
    expect(listAlerts).toHaveBeenCalledTimes(1)

    vi.setSystemTime(Date.now() + ALERT_REFRESH_MS - 1)
    await store.load()
    expect(listAlerts).toHaveBeenCalledTimes(1)

    vi.setSystemTime(Date.now() + 1)
    listAlerts.mockResolvedValueOnce({ items: alerts(2, 1) })
    await store.load()
    expect(listAlerts).toHaveBeenCalledTimes(2)
    expect(store.unread).toBe(2)
  })

  it('keeps each user’s mark apart and asks again for another user', async () => {
    signedIn(7)
    const store = useAlertStore()
    listAlerts.mockResolvedValueOnce({ items: alerts(2, 1) })
    store.markSeen(await store.load())
    expect(store.unread).toBe(0)

    signedIn(8)
    listAlerts.mockResolvedValueOnce({ items: alerts(2, 1) })
    await store.load()
    expect(listAlerts).toHaveBeenCalledTimes(2)
    expect(store.unread).toBe(2)
  })

  it('drops an answer that arrives after the user changed', async () => {
    signedIn(7)
    const store = useAlertStore()
    let release!: (v: { items: Alert[] }) => void
    listAlerts.mockReturnValueOnce(new Promise((r) => (release = r)))
    const late = store.load()
    signedIn(8)
    listAlerts.mockResolvedValueOnce({ items: [] })
    await store.load()
    release({ items: alerts(3, 2, 1) })
    await late
    expect(store.unread).toBe(0)
  })
})
