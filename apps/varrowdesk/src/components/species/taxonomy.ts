// The flat taxon rows of the server as a tree, and what the page derives from it: a taxon's
// path from its kingdom, its descendants, and the names a filter matches.
import type { Taxon } from '@/api/species'

export interface TaxonNode {
  id: number
  taxon: Taxon
  children: TaxonNode[]
}

/** Roots first; children in id order (the order the server lists them). */
export function taxonTree(taxa: readonly Taxon[]): TaxonNode[] {
  const nodes = new Map<number, TaxonNode>()
  for (const t of taxa) nodes.set(t.id, { id: t.id, taxon: t, children: [] })
  const roots: TaxonNode[] = []
  for (const t of taxa) {
    const node = nodes.get(t.id)!
    const parent = t.parent_id === null ? undefined : nodes.get(t.parent_id)
    // A row whose parent is missing from the answer still shows, at the top.
    if (parent) parent.children.push(node)
    else roots.push(node)
  }
  return roots
}

/** The taxa from the root down to `id` (inclusive); empty for an unknown id. */
export function taxonPath(byId: ReadonlyMap<number, Taxon>, id: number | null): Taxon[] {
  const path: Taxon[] = []
  const seen = new Set<number>()
  let t = id === null ? undefined : byId.get(id)
  while (t && !seen.has(t.id)) {
    seen.add(t.id)
    path.unshift(t)
    t = t.parent_id === null ? undefined : byId.get(t.parent_id)
  }
  return path
}

/** `id` and every taxon below it. */
export function descendants(taxa: readonly Taxon[], id: number): Set<number> {
  const children = new Map<number, number[]>()
  for (const t of taxa) {
    if (t.parent_id !== null) (children.get(t.parent_id) ?? children.set(t.parent_id, []).get(t.parent_id)!).push(t.id)
  }
  const found = new Set<number>([id])
  const stack = [id]
  while (stack.length) {
    for (const c of children.get(stack.pop()!) ?? []) {
      if (!found.has(c)) {
        found.add(c)
        stack.push(c)
      }
    }
  }
  return found
}

/** "鲫属 Carassius": the Chinese name with the Latin one, or the Latin one alone. */
export function taxonName(t: Pick<Taxon, 'name_zh' | 'name_latin'>): string {
  return t.name_zh ? `${t.name_zh} ${t.name_latin}` : t.name_latin
}

/** True when the Chinese or the Latin name contains `text`, any case. */
export function taxonMatches(t: Taxon, text: string): boolean {
  const q = text.trim().toLowerCase()
  return !q || t.name_zh.toLowerCase().includes(q) || t.name_latin.toLowerCase().includes(q)
}
