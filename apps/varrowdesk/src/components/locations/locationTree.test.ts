import { describe, expect, it } from 'vitest'
import type { Location } from '@/api/location'
import { checkLocation } from '@/api/location'
import { inScope, locationTree, scopeOf, type LocationNode } from './locationTree'

let next = 1
const loc = (lab_id: number, cabinet: string, layer: string, cell: string): Location => ({
  id: next++,
  lab_id,
  lab_name: lab_id === 1 ? '生物标本室' : '分校标本室',
  cabinet,
  layer,
  cell,
  label: `${cabinet}柜 ${layer}层 ${cell}格`,
})
const shape = (nodes: LocationNode[]): unknown[] =>
  nodes.map((n) => (n.children ? [`${n.text}(${n.count})`, shape(n.children)] : n.text))

describe('locationTree', () => {
  const own = [loc(1, 'A', '1', '01'), loc(1, 'A', '1', '02'), loc(1, 'A', '2', '01'), loc(1, 'B', '1', '01')]

  it('one lab: cabinets at the top, with the count of cells below each node', () => {
    expect(shape(locationTree(own))).toEqual([
      ['A柜(3)', [['1层(2)', ['01格', '02格']], ['2层(1)', ['01格']]]],
      ['B柜(1)', [['1层(1)', ['01格']]]],
    ])
  })

  it('several labs: a lab level above, and the same cabinet name kept apart per lab', () => {
    const other = loc(2, 'A', '1', '01')
    const tree = locationTree([...own, other])
    expect(shape(tree)).toEqual([
      ['生物标本室(4)', shape(locationTree(own))],
      ['分校标本室(1)', [['A柜(1)', [['1层(1)', ['01格']]]]]],
    ])
    // Picking lab 2's cabinet A narrows to that lab's row alone.
    const scope = scopeOf(tree[1].children![0])
    expect([...own, other].filter((l) => inScope(l, scope))).toEqual([other])
  })

  it('a picked layer or cell narrows to its rows; no pick keeps all', () => {
    const [a] = locationTree(own)
    expect(own.filter((l) => inScope(l, scopeOf(a.children![0]))).map((l) => l.cell)).toEqual(['01', '02'])
    expect(own.filter((l) => inScope(l, scopeOf(a.children![0].children![1])))).toEqual([own[1]])
    expect(own.filter((l) => inScope(l, null))).toEqual(own)
  })

  it.each([
    [{ cabinet: ' A ', layer: '1', cell: '01' }, { cabinet: 'A', layer: '1', cell: '01' }],
    [{ cabinet: 'A', layer: '  ', cell: '01' }, '请填写柜号、层号和格位'],
    [{ cabinet: '', layer: '1', cell: '01' }, '请填写柜号、层号和格位'],
  ])('checkLocation(%j) → %j', (input, expected) => {
    expect(checkLocation(input)).toEqual(expected)
  })
})
