// The scan lookup (GET /scan) and the item reads around it: what a code reader at the desk
// needs to show the piece in hand, and what the label sheet needs to print codes.
import { api, type Items } from './client'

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

/** One item as the specimen detail lists it. */
export interface SpecimenItemRow {
  id: number
  code: string
  status: string
  location_id: number | null
  /** Location label ("A柜 1层 01格"); empty when the item has no location. */
  location: string
}

/** The parts of GET /specimens/:id that the scan card and the labels read. */
export interface SpecimenItems {
  id: number
  name: string
  category: string
  species_zh: string
  species_latin: string
  items: SpecimenItemRow[]
}

/** A specimen with its items, ordered by item id (the one read that gives item locations by id). */
export const specimenItems = (id: number) => api.get<SpecimenItems>(`/specimens/${id}`)

/** One row of GET /specimen-items. */
export interface ItemListRow {
  id: number
  code: string
  status: string
  specimen_id: number
  specimen_name: string
  location: string
}

/** The newest items (at most 200) of the caller's scope, matching "q" in code or specimen name. */
export const listItems = (filter: { q?: string; status?: string } = {}) =>
  api.get<Items<ItemListRow>>('/specimen-items', filter)

/** Where the card sends the user for a suggested action (the order, until the desk pages exist). */
export function actionTarget(answer: ScanAnswer): string {
  if (answer.action !== 'detail' && answer.order_id !== null) return `/borrows/${answer.order_id}`
  return `/specimens/${answer.specimen_id}`
}
