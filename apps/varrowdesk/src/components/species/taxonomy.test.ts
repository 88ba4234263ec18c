import { describe, expect, it } from 'vitest'
import { childRank, type Taxon } from '@/api/species'
import { descendants, taxonMatches, taxonPath, taxonTree, type TaxonNode } from './taxonomy'

const t = (id: number, parent_id: number | null, rank: string, name_latin: string, name_zh = ''): Taxon => ({ id, parent_id, rank, name_latin, name_zh })

// Animalia › Chordata › … › Cyprinidae › Carassius › Carassius auratus, a second genus beside
// it, and a row whose parent is missing from the answer.
const taxa: Taxon[] = [
  t(1, null, 'kingdom', 'Animalia', '动物界'),
  t(2, 1, 'phylum', 'Chordata', '脊索动物门'),
  t(5, 2, 'family', 'Cyprinidae', '鲤科'),
  t(6, 5, 'genus', 'Carassius', '鲫属'),
  t(7, 6, 'species', 'Carassius auratus', '鲫'),
  t(8, 5, 'genus', 'Cyprinus', '鲤属'),
  t(9, 8, 'species', 'Cyprinus carpio', '鲤'),
  t(20, 99, 'genus', 'Orphanus'),
]
const shape = (nodes: TaxonNode[]): unknown[] => nodes.map((n) => (n.children.length ? [n.id, shape(n.children)] : n.id))

describe('taxonomy', () => {
  it('builds the tree in id order, a row without its parent at the top', () => {
    expect(shape(taxonTree(taxa))).toEqual([[1, [[2, [[5, [[6, [7]], [8, [9]]]]]]]], 20])
  })

  it('walks a path from the root and collects everything below a taxon', () => {
    const byId = new Map(taxa.map((x) => [x.id, x]))
    expect(taxonPath(byId, 7).map((x) => x.id)).toEqual([1, 2, 5, 6, 7])
    expect(taxonPath(byId, 20).map((x) => x.id)).toEqual([20])
    expect(taxonPath(byId, null)).toEqual([])
    expect([...descendants(taxa, 5)].sort((a, b) => a - b)).toEqual([5, 6, 7, 8, 9])
    expect([...descendants(taxa, 9)]).toEqual([9])
  })

  it.each([
    ['鲫', true],
    ['carassius', true],
    ['  AURATUS ', true],
    ['鲤', false],
    ['', true],
  ])('the filter %j on 鲫 Carassius auratus matches: %s', (text, matches) => {
    expect(taxonMatches(taxa[4], text)).toBe(matches)
  })

  it.each<[string | null, string | null]>([
    [null, 'kingdom'],
    ['kingdom', 'phylum'],
    ['family', 'genus'],
    ['genus', 'species'],
    ['species', null],
    ['subspecies', null],
  ])('a child of %s has rank %s', (parent, child) => {
    expect(childRank(parent)).toBe(child)
  })
})
