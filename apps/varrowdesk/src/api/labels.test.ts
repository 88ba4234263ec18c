import { describe, expect, it } from 'vitest'
import { labelsLink, parseIds, pickLabels } from './labels'
import type { SpecimenItems } from './labels'

describe('parseIds', () => {
  const cases: [unknown, number[]][] = [
    ['1,2,3', [1, 2, 3]],
    [' 4, 5 ,4,,x,0,-2,1.5,6 ', [4, 5, 6]],
    [['7,8', '9'], [7, 8, 9]],
    ['99999999999999999999', []],
    [undefined, []],
    [null, []],
  ]
  for (const [text, want] of cases) {
    it(JSON.stringify(text), () => expect(parseIds(text)).toEqual(want))
  }
})

const butterfly: SpecimenItems = {
  id: 2,
  name: '柑橘凤蝶',
  category: '昆虫',
  species_zh: '',
  species_latin: '',
  items: [
    { id: 4, code: 'SP202405170004', status: 'in_stock', location_id: 1, location: 'A柜 1层 01格' },
    { id: 5, code: 'SP202405170005', status: 'borrowed', location_id: null, location: '' },
  ],
}

describe('pickLabels', () => {
  it('keeps the order asked, from details and the item list', () => {
    const listed = [{ id: 9, code: 'SP202405180009', specimen_name: '中华蟾蜍', location: 'B柜 2层 07格' }]
    expect(pickLabels([9, 5, 4], [butterfly], listed).labels.map((l) => l.code)).toEqual([
      'SP202405180009',
      'SP202405170005',
      'SP202405170004',
    ])
  })

  it('names the ids that no read found', () => {
    const set = pickLabels([4, 77, 5, 78], [butterfly])
    expect(set.labels.map((l) => l.itemId)).toEqual([4, 5])
    expect(set.missing).toEqual([77, 78])
  })

  it('prints every item of the specimens when no id is asked', () => {
    const set = pickLabels([], [butterfly])
    expect(set.labels).toEqual([
      { itemId: 4, code: 'SP202405170004', specimenName: '柑橘凤蝶', location: 'A柜 1层 01格' },
      { itemId: 5, code: 'SP202405170005', specimenName: '柑橘凤蝶', location: '' },
    ])
    expect(set.missing).toEqual([])
  })
})

it('labelsLink names each item and specimen once', () => {
  expect(labelsLink([{ id: 4, specimen_id: 2 }, { id: 5, specimen_id: 2 }, { id: 9, specimen_id: 3 }, { id: 4, specimen_id: 2 }])).toEqual({
    path: '/specimens/labels',
    query: { ids: '4,5,9', specimens: '2,3' },
  })
})
