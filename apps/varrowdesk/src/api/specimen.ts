// Specimens, their items and identifications, item moves and scraps (the server's specimen
// handlers). Locations and the movement journal, served by the same handler file, have modules
// of their own.
import { api, type Created, type Items, type Ok } from './client'

/** The most items one intake creates. */
export const INTAKE_MAX = 100
/** The most rows GET /specimens answers per page. */
export const SPECIMEN_PAGE_MAX = 200
/** GET /specimen-items answers at most this many rows, newest first, without paging. */
export const ITEM_LIST_MAX = 200

/** One row of GET /specimens. */
export interface SpecimenRow {
  id: number
  name: string
  category: string
  collect_place: string
  /** "2024-05-17", or "" when none is stored. */
  collect_time: string
  remark: string
  /** The linked species' names; "" without a species. */
  species_zh: string
  species_latin: string
  /** Items of the specimen, whatever their status. */
  quantity: number
  /** Items whose status is "in_stock". */
  in_stock: number
}

export interface SpecimenQuery {
  /** Part of the name or of an item code. */
  q?: string
  category?: string
  /** Specimens with at least one item of this status. */
  status?: string
  /** 1–200; anything else counts as 50. */
  limit?: number
  offset?: number
}

/** GET /specimens: newest first, no total; paging by limit and offset. */
export const listSpecimens = (query: SpecimenQuery = {}) => api.get<Items<SpecimenRow>>('/specimens', { ...query })

/** One item as the specimen detail lists it. */
export interface SpecimenItem {
  id: number
  code: string
  status: string
  location_id: number | null
  /** "A柜 1层 01格", or "" without a location. */
  location: string
}

export interface Identification {
  id: number
  result: string
  identifier: string
  identified_at: string
  remark: string
}

/** GET /specimens/:id. */
export interface SpecimenDetail {
  id: number
  lab_id: number
  species_id: number | null
  name: string
  category: string
  collect_place: string
  collect_time: string
  remark: string
  species_zh: string
  species_latin: string
  /** Oldest first. */
  items: SpecimenItem[]
  /** Oldest first. */
  identifications: Identification[]
}

export const getSpecimen = (id: number) => api.get<SpecimenDetail>(`/specimens/${id}`)

/**
 * The descriptive fields of a specimen. PUT replaces them all (a field left out is stored
 * empty); a non-blank identify_result adds an identification on create and on every update.
 */
export interface SpecimenInput {
  name: string
  category: string
  species_id: number | null
  collect_place: string
  /** "2024-05-17" or "" for none. */
  collect_time: string
  remark: string
  identify_result: string
  identifier: string
  identified_at: string
}

export interface IntakeInput extends SpecimenInput {
  /** Where every new item is put; null for none. */
  location_id: number | null
  /** 1–INTAKE_MAX items. */
  quantity: number
}

export interface IntakeAnswer {
  id: number
  /** The new items' codes in creation order. */
  codes: string[]
}

/** POST /specimens: the specimen with its items, in the caller's (or the picked) lab. */
export const createSpecimen = (input: IntakeInput) => api.post<IntakeAnswer>('/specimens', input)
export const updateSpecimen = (id: number, input: SpecimenInput) => api.put<Ok>(`/specimens/${id}`, input)

export interface IdentificationInput {
  result: string
  identifier: string
  identified_at: string
  remark: string
}

export const addIdentification = (specimenId: number, input: IdentificationInput) =>
  api.post<Created>(`/specimens/${specimenId}/identifications`, input)

/** One row of GET /specimen-items. */
export interface ItemRow {
  id: number
  code: string
  status: string
  specimen_id: number
  specimen_name: string
  location: string
}

export interface ItemQuery {
  status?: string
  /** Part of the item code or of the specimen name. */
  q?: string
}

/** GET /specimen-items: the ITEM_LIST_MAX newest matching items. */
export const listItems = (query: ItemQuery = {}) => api.get<Items<ItemRow>>('/specimen-items', { ...query })

/** PUT /specimen-items/:id: moves an in-stock item to a cell of its lab (null: no cell). */
export const moveItem = (id: number, locationId: number | null) =>
  api.put<Ok>(`/specimen-items/${id}`, { location_id: locationId })

/** POST /specimen-items/:id/scrap: an in-stock or damaged item is taken out of use for good. */
export const scrapItem = (id: number) => api.post<Ok>(`/specimen-items/${id}/scrap`)
