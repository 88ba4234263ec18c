// Stocktakes (the server's stock handlers).
import { api, type Created, type Items, type Ok } from './client'

/** A stocktake is counted while "draft" and closed for good once "confirmed". */
export type StocktakeStatus = 'draft' | 'confirmed'

export const STOCKTAKE_STATUS_LABELS: Record<StocktakeStatus, string> = {
  draft: '进行中',
  confirmed: '已确认',
}

/** The Chinese name of a stocktake's status (an unknown value as it came). */
export const stocktakeStatusLabel = (status: string) => STOCKTAKE_STATUS_LABELS[status as StocktakeStatus] ?? status

/** One row of GET /stocktakes (newest first, no paging). */
export interface Stocktake {
  id: number
  title: string
  status: string
  created_at: string
  /** null until the stocktake is confirmed. */
  confirmed_at: string | null
  lab_name: string
  /** Rows whose found status differs from the expected one. */
  diff_count: number
}

/** One row of a stocktake's snapshot: an item with the status expected at creation. */
export interface StocktakeLine {
  /** The stocktake row's id (what a count names), not the item's. */
  id: number
  code: string
  /** The specimen's name. */
  name: string
  expected_status: string
  /** The found status; "" while the row is not counted. */
  actual_status: string
  /** True when a found status is recorded and differs from the expected one. */
  diff: boolean
}

export interface StocktakeDetail {
  id: number
  lab_id: number
  title: string
  status: string
  /** Ordered by item code. */
  items: StocktakeLine[]
}

export const listStocktakes = () => api.get<Items<Stocktake>>('/stocktakes')
/**
 * Opens a stocktake of the caller's lab (a super administrator picks one in the header) with a
 * snapshot of every item of the lab; a blank title becomes today's date followed by " 盘点".
 */
export const createStocktake = (title: string) => api.post<Created>('/stocktakes', { title })
export const getStocktake = (id: number) => api.get<StocktakeDetail>(`/stocktakes/${id}`)
/**
 * Records what was found for one row (`lineId` is the row's id, not the item's); the empty
 * status withdraws the count. The route takes no remark.
 */
export const updateStocktakeItem = (id: number, lineId: number, actualStatus: string) =>
  api.put<Ok>(`/stocktakes/${id}/items`, { id: lineId, actual_status: actualStatus })
/**
 * Writes every counted status that differs from the item's status at that moment into the
 * item (one "stocktake" movement each) and closes the stocktake; answers how many changed.
 */
export const confirmStocktake = (id: number) => api.post<{ adjusted: number }>(`/stocktakes/${id}/confirm`)
