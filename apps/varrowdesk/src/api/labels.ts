// The items of a label sheet. The server has no read of items by id, so the sheet reads the
// specimens the items belong to (GET /specimens/:id lists them with their locations) and,
// for ids whose specimen the link did not name, the newest items of the caller's scope.
//
// Pages link to the sheet with labelsLink(): /specimens/labels?ids=4,5,6&specimens=2 prints
// items 4, 5 and 6 of specimen 2; ?specimens=2 alone prints all of specimen 2's items.
import type { RouteLocationRaw } from 'vue-router'
import { getSpecimen, listItems, type SpecimenDetail } from './specimen'

/** The parts of a specimen's detail that a label reads. */
export type SpecimenItems = Pick<SpecimenDetail, 'id' | 'name' | 'category' | 'species_zh' | 'species_latin' | 'items'>

/** What one sticker shows. */
export interface ItemLabel {
  itemId: number
  code: string
  specimenName: string
  /** Location label; empty when the item has no location. */
  location: string
}

export interface LabelSet {
  labels: ItemLabel[]
  /** Item ids asked for that none of the reads found (not in the caller's scope, or too old). */
  missing: number[]
}

/** The positive whole numbers of a comma list ("4, 5,x,5" → [4, 5]), each once, in order. */
export function parseIds(text: unknown): number[] {
  const raw = Array.isArray(text) ? text.join(',') : typeof text === 'string' ? text : ''
  const seen = new Set<number>()
  for (const part of raw.split(',')) {
    const t = part.trim()
    if (!/^\d+$/.test(t)) continue
    const n = Number(t)
    if (Number.isSafeInteger(n) && n > 0) seen.add(n)
  }
  return [...seen]
}

/** The label sheet's route for these items (their specimens named, so that each is found). */
export function labelsLink(items: readonly { id: number; specimen_id: number }[]): RouteLocationRaw {
  const ids = [...new Set(items.map((i) => i.id))]
  const specimens = [...new Set(items.map((i) => i.specimen_id))]
  return { path: '/specimens/labels', query: { ids: ids.join(','), specimens: specimens.join(',') } }
}

/**
 * The labels of `ids` in the order asked (all items of `specimens` in their order when `ids`
 * is empty), from specimen details already read and, for the rest, the item list.
 */
export function pickLabels(
  ids: readonly number[],
  details: readonly SpecimenItems[],
  listed: readonly { id: number; code: string; specimen_name: string; location: string }[] = [],
): LabelSet {
  const byId = new Map<number, ItemLabel>()
  const ordered: ItemLabel[] = []
  for (const d of details) {
    for (const item of d.items) {
      const label = { itemId: item.id, code: item.code, specimenName: d.name, location: item.location }
      byId.set(item.id, label)
      ordered.push(label)
    }
  }
  for (const row of listed) {
    if (!byId.has(row.id)) {
      byId.set(row.id, { itemId: row.id, code: row.code, specimenName: row.specimen_name, location: row.location })
    }
  }
  if (!ids.length) return { labels: ordered, missing: [] }
  const labels: ItemLabel[] = []
  const missing: number[] = []
  for (const id of ids) {
    const label = byId.get(id)
    if (label) labels.push(label)
    else missing.push(id)
  }
  return { labels, missing }
}

/** Reads what the sheet of `ids` / `specimens` needs; a failed read of a specimen fails the sheet. */
export async function loadLabels(ids: readonly number[], specimens: readonly number[]): Promise<LabelSet> {
  const details = await Promise.all(specimens.map((id) => getSpecimen(id)))
  let set = pickLabels(ids, details)
  if (set.missing.length) {
    const recent = await listItems()
    set = pickLabels(ids, details, recent.items)
  }
  return set
}
