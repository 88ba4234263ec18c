import { describe, expect, it } from 'vitest'
import type { MenuRow } from '@/api/system'
import { grantedAtStart, menuTree, toggle, unreachable } from './roleMenus'

// A slice of the seeded rows, in the server's order (sort, then id).
const row = (id: number, parent_id: number | null, title: string, perm: string, path = ''): MenuRow => ({ id, parent_id, title, perm, path })
const ROWS: MenuRow[] = [
  row(1, null, '工作台', 'dashboard', '/'),
  row(9, null, '借阅管理', 'group.borrow'),
  row(10, 9, '借用单', 'borrow.view', '/borrows'),
  row(24, 9, '赔偿记录', 'compensation.view', '/compensations'),
  row(25, 9, '提醒', 'alert.view', '/alerts'),
  row(22, 9, '提交借用', 'borrow.apply'),
  row(13, null, '系统管理', 'group.system'),
  row(26, 13, '实验室', 'system.lab', '/system/labs'),
]

describe('ticking rows of a role', () => {
  const cases: [string, number[], number, boolean, number[]][] = [
    ['an entry brings its group along', [1], 10, true, [1, 9, 10]],
    ['a permission-only row brings its group along', [], 22, true, [9, 22]],
    ['a group alone stays alone', [], 9, true, [9]],
    ['unticking a group takes everything under it', [1, 9, 10, 22, 25], 9, false, [1]],
    ['unticking an entry leaves its group and siblings', [1, 9, 10, 22], 22, false, [1, 9, 10]],
  ]
  for (const [name, from, id, on, want] of cases) {
    it(name, () => expect([...toggle(ROWS, new Set(from), id, on)].sort((a, b) => a - b)).toEqual(want))
  }
})

describe('what the side menu will not show', () => {
  it('an entry without its group is named, a permission-only row is not', () => {
    expect(unreachable(ROWS, new Set([1, 10, 22])).map((r) => r.title)).toEqual(['借用单'])
    expect(unreachable(ROWS, new Set([1, 9, 10, 22]))).toEqual([])
  })
})

describe('the tree', () => {
  it('keeps the rows order under each parent', () => {
    const tree = menuTree(ROWS)
    expect(tree.map((n) => n.title)).toEqual(['工作台', '借阅管理', '系统管理'])
    expect(tree[1].children?.map((n) => [n.title, n.kind])).toEqual([
      ['借用单', 'page'],
      ['赔偿记录', 'page'],
      ['提醒', 'page'],
      ['提交借用', 'perm'],
    ])
  })
})

describe('grants made again at every start', () => {
  it.each([
    ['super_admin', ['dashboard', 'group.borrow', 'borrow.view', 'alert.view', 'borrow.apply', 'group.system', 'system.lab']],
    ['lab_admin', ['alert.view']],
    ['teacher', ['compensation.view', 'alert.view']],
    ['student', ['compensation.view', 'alert.view']],
  ])('%s', (code, perms) => expect(grantedAtStart(ROWS, code).map((r) => r.perm)).toEqual(perms))
})
