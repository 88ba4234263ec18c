// Stocktakes (the server's stock handlers).
import { api, type Created, type Items, type Ok } from './client'

export interface Stocktake {
  id: number
  title: string
  /** draft or confirmed */
  status: string
  created_at: string
  confirmed_at: string | null
  lab_name: string
  diff_count: number
}

export interface StocktakeLine {
  id: number
  code: string
  name: string
  expected_status: string
  actual_status: string
  diff: boolean
}

export interface StocktakeDetail {
  id: number
  lab_id: number
  title: string
  status: string
  items: StocktakeLine[]
}

export const listStocktakes = () => api.get<Items<Stocktake>>('/stocktakes')
/** Opens a stocktake of the caller's lab (a super administrator picks one in the header). */
export const createStocktake = (title: string) => api.post<Created>('/stocktakes', { title })
export const getStocktake = (id: number) => api.get<StocktakeDetail>(`/stocktakes/${id}`)
/** Records what was found for one line (`lineId` is the line's id, not the item's). */
export const updateStocktakeItem = (id: number, lineId: number, actualStatus: string) =>
  api.put<Ok>(`/stocktakes/${id}/items`, { id: lineId, actual_status: actualStatus })
export const confirmStocktake = (id: number) => api.post<{ adjusted: number }>(`/stocktakes/${id}/confirm`)
