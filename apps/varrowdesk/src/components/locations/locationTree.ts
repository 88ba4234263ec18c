// The flat location rows as the tree a person reads them by: cabinet → layer → cell, under
// their lab when the rows come from more than one lab (a super administrator's 全部实验室).
import type { Location } from '@/api/location'

export type LocationLevel = 'lab' | 'cabinet' | 'layer' | 'cell'

export interface LocationNode {
  key: string
  level: LocationLevel
  /** What the tree shows: the lab's name, "A柜", "1层", "01格". */
  text: string
  /** The rows at and below this node. */
  count: number
  lab_id: number
  cabinet?: string
  layer?: string
  /** The row itself, on a cell. */
  location?: Location
  children?: LocationNode[]
}

/** What a selected node narrows the table to (and prefills a new location with). */
export interface LocationScope {
  lab_id: number
  cabinet?: string
  layer?: string
  cell?: string
}

export function scopeOf(node: LocationNode): LocationScope {
  return { lab_id: node.lab_id, cabinet: node.cabinet, layer: node.layer, cell: node.location?.cell }
}

export function inScope(loc: Location, scope: LocationScope | null): boolean {
  if (!scope) return true
  return (
    loc.lab_id === scope.lab_id &&
    (scope.cabinet === undefined || loc.cabinet === scope.cabinet) &&
    (scope.layer === undefined || loc.layer === scope.layer) &&
    (scope.cell === undefined || loc.cell === scope.cell)
  )
}

/** Groups rows that the server already ordered by lab, cabinet, layer and cell. */
export function locationTree(rows: readonly Location[]): LocationNode[] {
  const labs: LocationNode[] = []
  const byKey = new Map<string, LocationNode>()
  const child = (parent: LocationNode[], node: Omit<LocationNode, 'count'>): LocationNode => {
    let found = byKey.get(node.key)
    if (!found) {
      found = { ...node, count: 0 }
      byKey.set(node.key, found)
      parent.push(found)
    }
    found.count++
    return found
  }
  for (const loc of rows) {
    const lab = child(labs, { key: `lab:${loc.lab_id}`, level: 'lab', text: loc.lab_name, lab_id: loc.lab_id, children: [] })
    const cabKey = `${lab.key}/${loc.cabinet}`
    const cabinet = child(lab.children!, { key: cabKey, level: 'cabinet', text: `${loc.cabinet}柜`, lab_id: loc.lab_id, cabinet: loc.cabinet, children: [] })
    const layerKey = `${cabKey}/${loc.layer}`
    const layer = child(cabinet.children!, {
      key: layerKey,
      level: 'layer',
      text: `${loc.layer}层`,
      lab_id: loc.lab_id,
      cabinet: loc.cabinet,
      layer: loc.layer,
      children: [],
    })
    layer.children!.push({
      key: `cell:${loc.id}`,
      level: 'cell',
      text: `${loc.cell}格`,
      count: 1,
      lab_id: loc.lab_id,
      cabinet: loc.cabinet,
      layer: loc.layer,
      location: loc,
    })
  }
  // One lab needs no lab level above its cabinets.
  return labs.length === 1 ? labs[0].children! : labs
}
