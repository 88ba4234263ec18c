import { describe, expect, it } from 'vitest'
import { checkDict, groupDicts } from './dictTypes'

describe('dictionary entries', () => {
  it('are grouped by type in the order they came, seeded types named', () => {
    const e = (id: number, dict_type: string, value: string) => ({ id, dict_type, label: value, value, sort: 0 })
    const groups = groupDicts([e(1, 'approval_result', 'approved'), e(2, 'approval_result', 'rejected'), e(3, 'room', 'a'), e(4, 'specimen_category', 'immersed')])
    expect(groups.map((g) => [g.type, g.name, g.entries.map((x) => x.id)])).toEqual([
      ['approval_result', '审批结果', [1, 2]],
      ['room', '', [3]],
      ['specimen_category', '标本类别', [4]],
    ])
  })

  const form = { id: 0, dict_type: ' specimen_category ', label: ' 浸制 ', value: 'immersed', sort: 3 as number | null }
  it.each([
    ['a full entry, trimmed', form, { id: 0, dict_type: 'specimen_category', label: '浸制', value: 'immersed', sort: 3 }],
    ['no sort is 0', { ...form, id: 9, sort: null }, { id: 9, dict_type: 'specimen_category', label: '浸制', value: 'immersed', sort: 0 }],
    ['a blank type', { ...form, dict_type: '  ' }, '请填写字典类型、名称和值'],
    ['a blank label', { ...form, label: '' }, '请填写字典类型、名称和值'],
    ['a blank value', { ...form, value: ' ' }, '请填写字典类型、名称和值'],
    ['a sort out of range', { ...form, sort: 1e9 }, '排序请填写 -99999 到 99999 之间的整数'],
  ])('%s', (_, input, want) => expect(checkDict(input)).toEqual(want))
})
