// Taxa and species, shared by every lab (the server's species handlers).
import { api, type Created, type Items, type Ok } from './client'

export type Rank = 'kingdom' | 'phylum' | 'class' | 'order' | 'family' | 'genus' | 'species'

/** The ranks from the top down; a child always has the rank after its parent's. */
export const RANKS: { value: Rank; label: string }[] = [
  { value: 'kingdom', label: '界' },
  { value: 'phylum', label: '门' },
  { value: 'class', label: '纲' },
  { value: 'order', label: '目' },
  { value: 'family', label: '科' },
  { value: 'genus', label: '属' },
  { value: 'species', label: '种' },
]

/** 界、门、纲… for a rank, or the rank itself when it is not one of the seven. */
export function rankLabel(rank: string): string {
  return RANKS.find((r) => r.value === rank)?.label ?? rank
}

/** The only rank a child of `parentRank` may have (null: a root), or null under a species. */
export function childRank(parentRank: string | null): Rank | null {
  if (parentRank === null) return 'kingdom'
  const i = RANKS.findIndex((r) => r.value === parentRank)
  return i >= 0 && i + 1 < RANKS.length ? RANKS[i + 1].value : null
}

export interface Taxon {
  id: number
  parent_id: number | null
  rank: string
  name_latin: string
  name_zh: string
}

export interface TaxonInput {
  parent_id: number | null
  rank: string
  name_latin: string
  name_zh: string
}

/** GET /taxa: every taxon, flat, by id; the tree is built from parent_id. */
export const listTaxa = () => api.get<Items<Taxon>>('/taxa')
/** POST /taxa: under `parent_id` (null: a kingdom), with the rank after the parent's. */
export const createTaxon = (taxon: TaxonInput) => api.post<Created>('/taxa', taxon)
/** PUT /taxa/:id: only the names change. */
export const updateTaxon = (id: number, names: { name_latin: string; name_zh: string }) =>
  api.put<Ok>(`/taxa/${id}`, names)
/** DELETE /taxa/:id: only a taxon without children and without species. */
export const deleteTaxon = (id: number) => api.del<Ok>(`/taxa/${id}`)

export interface Species {
  id: number
  taxon_id: number | null
  name_latin: string
  name_zh: string
  morphology: string
  distribution: string
  /** Specimens of any lab linked to the species. */
  specimen_count: number
}

export type SpeciesInput = Omit<Species, 'id' | 'specimen_count'>

export interface SpeciesFilter {
  /** Species of this taxon and of its direct children; null or absent: any. */
  taxon_id?: number | null
  /** Part of the Chinese or Latin name, any case. */
  q?: string
}

/** GET /species: newest first, no paging. */
export const listSpecies = (filter: SpeciesFilter = {}) =>
  api.get<Items<Species>>('/species', { taxon_id: filter.taxon_id, q: filter.q?.trim() })
/** POST /species: a linked taxon must be of rank species. */
export const createSpecies = (s: SpeciesInput) => api.post<Created>('/species', s)
/** PUT /species/:id: replaces all five fields. */
export const updateSpecies = (id: number, s: SpeciesInput) => api.put<Ok>(`/species/${id}`, s)
