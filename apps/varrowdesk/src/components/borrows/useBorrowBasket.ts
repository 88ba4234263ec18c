// The basket of the apply page: the items chosen for one order, filled by scanning codes or
// from the in-stock list. Codes are looked up one after the other in the order they came, so
// a scanner's rapid codes land in that order and the same item scanned twice in a row is
// caught as a repeat.
//
//   const basket = useBorrowBasket((status) => dicts.label('item_status', status))
//   await basket.scan('SP202405170012')   // basket.notice says what happened
import { ref, shallowRef } from 'vue'
import { errorMessage } from '@/api/client'
import { scanCode } from '@/api/scan'
import { getSpecimen, type ItemRow } from '@/api/specimen'

export interface BasketLine {
  item_id: number
  code: string
  /** The specimen's name. */
  name: string
  /** "A柜 1层 01格", or "" when unknown or none. */
  location: string
}

export interface BasketNotice {
  ok: boolean
  text: string
}

export const REPEATED = '同一件标本不能重复选择'

export function useBorrowBasket(statusLabel: (status: string) => string) {
  const lines = ref<BasketLine[]>([])
  /** The outcome of the last code or pick, for the line under the scan field. */
  const notice = shallowRef<BasketNotice | null>(null)
  const busy = ref(false)
  let queue: Promise<unknown> = Promise.resolve()
  let pending = 0

  const has = (itemId: number) => lines.value.some((l) => l.item_id === itemId)

  function put(line: BasketLine): boolean {
    if (has(line.item_id)) {
      notice.value = { ok: false, text: REPEATED }
      return false
    }
    lines.value.push(line)
    notice.value = { ok: true, text: `已加入 ${line.code} ${line.name}` }
    return true
  }

  async function lookup(code: string): Promise<boolean> {
    // The same code as a chosen line needs no lookup to be refused.
    if (lines.value.some((l) => l.code === code)) {
      notice.value = { ok: false, text: REPEATED }
      return false
    }
    let answer
    try {
      answer = await scanCode(code)
    } catch (e) {
      notice.value = { ok: false, text: `${code}：${errorMessage(e)}` }
      return false
    }
    if (has(answer.item_id)) {
      notice.value = { ok: false, text: REPEATED }
      return false
    }
    if (answer.status !== 'in_stock') {
      notice.value = { ok: false, text: `${answer.code} 当前${statusLabel(answer.status)}，只有在库的标本可以借用` }
      return false
    }
    // The scan answer names no place; the specimen's detail does. Without it the line still
    // goes in, its place unknown.
    let location = ''
    try {
      const specimen = await getSpecimen(answer.specimen_id)
      location = specimen.items.find((i) => i.id === answer.item_id)?.location ?? ''
    } catch {
      // the place is only shown, never sent
    }
    return put({ item_id: answer.item_id, code: answer.code, name: answer.name, location })
  }

  /** Looks a code up and adds its item when it is in stock; a blank code does nothing. */
  function scan(code: string): Promise<boolean> {
    const text = code.trim()
    if (!text) return Promise.resolve(false)
    pending++
    busy.value = true
    const run = queue.then(() => lookup(text))
    queue = run.finally(() => {
      pending--
      busy.value = pending > 0
    })
    return run
  }

  /** Adds a row of the in-stock list. */
  function pick(row: ItemRow): boolean {
    if (row.status !== 'in_stock') {
      notice.value = { ok: false, text: `${row.code} 当前${statusLabel(row.status)}，只有在库的标本可以借用` }
      return false
    }
    return put({ item_id: row.id, code: row.code, name: row.specimen_name, location: row.location })
  }

  function remove(itemId: number) {
    lines.value = lines.value.filter((l) => l.item_id !== itemId)
    notice.value = null
  }

  return { lines, notice, busy, has, scan, pick, remove }
}
