// Storage locations of a lab: cabinet → layer → cell (the server's location handlers).
import { api, type Created, type Items, type Ok } from './client'

export interface Location {
  id: number
  lab_id: number
  lab_name: string
  cabinet: string
  layer: string
  cell: string
  /** "A柜 1层 01格". */
  label: string
}

export interface LocationInput {
  cabinet: string
  layer: string
  cell: string
}

/** The message the server answers for a blank cabinet, layer or cell. */
export const BLANK_LOCATION = '请填写柜号、层号和格位'

/**
 * GET /locations: the caller's lab, or every lab for a super administrator who picked
 * 全部实验室; ordered by lab, cabinet, layer and cell as text. No paging.
 */
export const listLocations = () => api.get<Items<Location>>('/locations')

/** POST /locations: created in the caller's lab (a super administrator's picked lab first). */
export const createLocation = (loc: LocationInput) => api.post<Created>('/locations', loc)
export const updateLocation = (id: number, loc: LocationInput) => api.put<Ok>(`/locations/${id}`, loc)
/** DELETE /locations/:id: refused with 400 while any item points at the location. */
export const deleteLocation = (id: number) => api.del<Ok>(`/locations/${id}`)

/** The texts as the server stores them, or BLANK_LOCATION when one is blank. */
export function checkLocation(loc: LocationInput): LocationInput | string {
  const trimmed = { cabinet: loc.cabinet.trim(), layer: loc.layer.trim(), cell: loc.cell.trim() }
  return trimmed.cabinet && trimmed.layer && trimmed.cell ? trimmed : BLANK_LOCATION
}
