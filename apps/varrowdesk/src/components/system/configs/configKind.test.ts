import { describe, expect, it } from 'vitest'
import { changedConfigs, configKind, configsProblem, mergeDrafts } from './configKind'

const stored = [
  { key: 'allow_student_borrow', value: 'true', remark: '是否允许学生提交借用' },
  { key: 'default_borrow_days', value: '7', remark: '默认借用天数' },
  { key: 'motto', value: '爱护标本', remark: '' },
]

describe('settings', () => {
  it.each([
    ['true', 'boolean'],
    ['false', 'boolean'],
    ['TRUE', 'text'],
    ['7', 'integer'],
    [' 14 ', 'integer'],
    ['-3', 'integer'],
    ['2.5', 'text'],
    ['', 'text'],
    ['abc', 'text'],
  ])('%j is edited as %s', (value, kind) => expect(configKind(value)).toBe(kind))

  it('sends only what changed, and refuses a whole-number setting the server would not apply', () => {
    const drafts = { allow_student_borrow: 'true', default_borrow_days: '7', motto: '爱护标本' }
    expect(changedConfigs(stored, drafts)).toEqual([])
    expect(configsProblem(stored, [])).toBe('没有要保存的修改')

    const changed = changedConfigs(stored, { ...drafts, default_borrow_days: '3', motto: '' })
    expect(changed).toEqual([
      { key: 'default_borrow_days', value: '3' },
      { key: 'motto', value: '' },
    ])
    expect(configsProblem(stored, changed)).toBe('')
    for (const bad of ['', '0', '-1'])
      expect(configsProblem(stored, [{ key: 'default_borrow_days', value: bad }])).toBe('「默认借用天数」请填写大于 0 的整数')
  })

  it('a reread keeps the changes still pending and follows the stored value elsewhere', () => {
    // The save of loan days and motto was refused after loan days was stored; someone else
    // meanwhile switched student borrowing off.
    const drafts = { allow_student_borrow: 'true', default_borrow_days: '3', motto: '借用请登记' }
    const after = [
      { ...stored[0], value: 'false' },
      { ...stored[1], value: '3' },
      stored[2],
    ]
    const next = mergeDrafts(drafts, stored, after)
    expect(next).toEqual({ allow_student_borrow: 'false', default_borrow_days: '3', motto: '借用请登记' })
    expect(changedConfigs(after, next)).toEqual([{ key: 'motto', value: '借用请登记' }])
    // The first read: no drafts yet.
    expect(mergeDrafts({}, [], stored)).toEqual({ allow_student_borrow: 'true', default_borrow_days: '7', motto: '爱护标本' })
  })
})
