// The scan lookup (GET /scan): what a code reader at the desk needs to show the piece in hand.
// The item reads around it (the specimen detail, the item list) are the specimen module's.
import { api } from './client'

/** What the desk should do next with a scanned item. */
export type ScanAction = 'return' | 'lend' | 'detail'

/** GET /scan: the item of one exact code, with the suggested action and its borrow order. */
export interface ScanAnswer {
  /** The code as looked up (trimmed). */
  code: string
  item_id: number
  specimen_id: number
  /** The specimen's name. */
  name: string
  /** Item status (dictionary "item_status"). */
  status: string
  action: ScanAction
  /** The borrow order the action belongs to; null when none was found. */
  order_id: number | null
}

/** Looks up an item by its exact code; a lab-scoped caller finds only its own lab's codes. */
export const scanCode = (code: string) => api.get<ScanAnswer>('/scan', { code: code.trim() })

/** Where the card sends the user for a suggested action (the order, until the desk pages exist). */
export function actionTarget(answer: ScanAnswer): string {
  if (answer.action !== 'detail' && answer.order_id !== null) return `/borrows/${answer.order_id}`
  return `/specimens/${answer.specimen_id}`
}
