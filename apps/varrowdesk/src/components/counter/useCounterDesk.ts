// The lending counter's work: scanned codes wait in a queue and are handled one at a time, in
// the order they came, so a scanner's burst loses or reorders none of them. Each code is looked
// up (GET /scan); the server's suggestion names the action and the open order; a hand-out is
// confirmed at once, a return after the person at the counter gave the verdict (askVerdict).
// The orders touched are re-read in the background, never holding up the next code.
//
//   const desk = useCounterDesk({ askVerdict: (entry) => showPrompt(entry) })
//   desk.enqueue('SP202405170012')
import { computed, onScopeDispose, reactive, ref, shallowReactive } from 'vue'
import { errorMessage } from '@/api/client'
import { getBorrow, lendItem, returnItem, type BorrowDetail } from '@/api/borrow'
import { scanCode, type ScanAnswer } from '@/api/scan'
import { repeatsPrevious, type FinishedScan, type Verdict } from './counterRules'

/** Where one scanned code stands. */
export type EntryState = 'queued' | 'working' | 'asking' | 'done' | 'refused' | 'cancelled'

export interface ReturnAnswer {
  verdict: Verdict
  /** The compensation owed for a damaged or missing item. */
  amount?: number
  remark?: string
}

export interface CounterEntry {
  /** Rises with every scan of the session. */
  seq: number
  code: string
  scannedAt: Date
  state: EntryState
  /** The specimen's name, once known. */
  name: string
  specimenId: number | null
  /** The order the action belongs to. */
  orderId: number | null
  action: 'lend' | 'return' | null
  answer: ReturnAnswer | null
  /** The server's text for a refusal, or ours where the scan suggested nothing to do. */
  message: string
}

export interface CounterDeskOptions {
  /** Asks for a return's verdict; null cancels the scan. */
  askVerdict: (entry: CounterEntry) => Promise<ReturnAnswer | null>
  /** Called after every scan has ended, whatever its outcome. */
  onFinished?: (entry: CounterEntry) => void
}

// Our words for a scan the server suggests nothing for (it answered, so there is no refusal).
function noAction(answer: ScanAnswer, statusLabel: string): string {
  if (answer.action === 'lend') return '该标本已预约，但它的借用单还没有审批通过'
  if (answer.action === 'return') return '该标本已借出，但没有找到未归还的借用单'
  return `该标本${statusLabel}，没有待借出或待归还的借用单`
}

export interface OrderState {
  detail: BorrowDetail | null
  error: string
}

export function useCounterDesk(options: CounterDeskOptions, statusLabel: (status: string) => string) {
  /** Every scan of this session, oldest first. */
  const entries = reactive<CounterEntry[]>([])
  const pending: CounterEntry[] = []
  const waiting = ref(0)
  const running = ref(false)
  /** The order of the latest scan that named one. */
  const currentOrderId = ref<number | null>(null)
  const orders = shallowReactive(new Map<number, OrderState>())
  let seq = 0
  let previous: FinishedScan | null = null
  let disposed = false
  onScopeDispose(() => {
    disposed = true
  })

  /** Takes a scanned code into the queue (blank text is no scan). */
  function enqueue(text: string) {
    const code = text.trim()
    if (!code) return
    entries.push({
      seq: ++seq,
      code,
      scannedAt: new Date(),
      state: 'queued',
      name: '',
      specimenId: null,
      orderId: null,
      action: null,
      answer: null,
      message: '',
    })
    // The reactive proxy, so changes made while handling it show in the list.
    pending.push(entries[entries.length - 1])
    waiting.value = pending.length
    void drain()
  }

  async function drain() {
    if (running.value) return
    running.value = true
    try {
      while (pending.length && !disposed) {
        const entry = pending.shift()!
        waiting.value = pending.length
        await handle(entry)
        previous = { code: entry.code, confirmed: entry.state === 'done', finishedAt: Date.now() }
        if (entry.orderId !== null) refreshOrder(entry.orderId)
        options.onFinished?.(entry)
      }
    } finally {
      running.value = false
    }
  }

  async function handle(entry: CounterEntry) {
    entry.state = 'working'
    const last = entries.find((e) => e.seq === entry.seq - 1)
    if (last && repeatsPrevious(previous, entry.code, entry.scannedAt.getTime())) {
      // Scanned twice in a row: the same action again, which the server refuses, so one
      // press of the trigger too many never turns a hand-out into a return.
      Object.assign(entry, { name: last.name, specimenId: last.specimenId, orderId: last.orderId, action: last.action })
      if (last.action === 'return') await confirm(entry, () => returnItem(last.orderId!, { code: entry.code, result: 'intact' }))
      else await confirm(entry, () => lendItem(last.orderId!, entry.code))
      return
    }

    let answer: ScanAnswer
    try {
      answer = await scanCode(entry.code)
    } catch (e) {
      refuse(entry, errorMessage(e))
      return
    }
    entry.name = answer.name
    entry.specimenId = answer.specimen_id
    entry.orderId = answer.order_id
    if (answer.order_id === null || answer.action === 'detail') {
      refuse(entry, noAction(answer, statusLabel(answer.status)))
      return
    }
    const orderId = answer.order_id
    currentOrderId.value = orderId
    if (!orders.has(orderId)) refreshOrder(orderId)

    if (answer.action === 'lend') {
      entry.action = 'lend'
      await confirm(entry, () => lendItem(orderId, entry.code))
      return
    }
    entry.action = 'return'
    entry.state = 'asking'
    const verdict = await options.askVerdict(entry)
    if (disposed) return
    if (!verdict) {
      entry.state = 'cancelled'
      entry.message = '已取消'
      return
    }
    entry.answer = verdict
    entry.state = 'working'
    const body = verdict.verdict === 'intact'
      ? { code: entry.code, result: verdict.verdict }
      : { code: entry.code, result: verdict.verdict, amount: verdict.amount ?? 0, remark: verdict.remark ?? '' }
    await confirm(entry, () => returnItem(orderId, body))
  }

  async function confirm(entry: CounterEntry, call: () => Promise<unknown>) {
    if (entry.orderId !== null) currentOrderId.value = entry.orderId
    try {
      await call()
      entry.state = 'done'
    } catch (e) {
      refuse(entry, errorMessage(e))
    }
  }

  function refuse(entry: CounterEntry, message: string) {
    entry.state = 'refused'
    entry.message = message
  }

  // Order reads: one at a time per order; a refresh asked for while one runs runs once after it.
  const loading = new Set<number>()
  const again = new Set<number>()

  function refreshOrder(id: number) {
    if (loading.has(id)) {
      again.add(id)
      return
    }
    loading.add(id)
    getBorrow(id)
      .then((detail) => orders.set(id, { detail, error: '' }))
      .catch((e) => orders.set(id, { detail: orders.get(id)?.detail ?? null, error: errorMessage(e) }))
      .finally(() => {
        loading.delete(id)
        if (again.delete(id) && !disposed) refreshOrder(id)
      })
  }

  /** The order number of an order read so far, else its id with a #. */
  function orderLabel(id: number): string {
    return orders.get(id)?.detail?.order_no ?? `#${id}`
  }

  /** The latest scan that has ended, or waits for a verdict. */
  const latest = computed(() => {
    for (let i = entries.length - 1; i >= 0; i--) {
      const s = entries[i].state
      if (s !== 'queued' && s !== 'working') return entries[i]
    }
    return null
  })
  const currentOrder = computed(() => (currentOrderId.value === null ? null : orders.get(currentOrderId.value) ?? null))

  return { entries, waiting, running, latest, currentOrderId, currentOrder, enqueue, refreshOrder, orderLabel }
}
