import { describe, expect, it } from 'vitest'
import type { MenuNode } from '@/api/auth'
import { accessOf, allowedPaths, groupsHolding, safeRedirect, sideMenu, type SideItem } from './menu'
import { knownMenuPaths, pages } from './pages'
import { seededTrees } from './fixtures/menus'

// The side menu reduced to titles: a page is its title, a group [title, children].
type Shape = string | [string, Shape[]]
const shape = (items: SideItem[]): Shape[] =>
  items.map((i) => (i.children ? [i.title, shape(i.children)] : i.title))

const labAdminShape: Shape[] = [
  '工作台',
  ['标本管理', ['标本台账', '存放位置', '出入库', '盘点']],
  ['物种管理', ['物种资料']],
  ['借阅管理', ['借用单', '赔偿记录', '提醒']],
  '统计分析',
]
const userShape: Shape[] = ['工作台', ['标本管理', ['标本台账']], ['物种管理', ['物种资料']], ['借阅管理', ['借用单', '赔偿记录', '提醒']]]

describe('menu tree of each seeded role', () => {
  const cases: [string, Shape[], string[]][] = [
    [
      'super_admin',
      [...labAdminShape, ['系统管理', ['用户', '角色权限', '字典', '操作日志', '参数配置', '数据备份', '实验室']]],
      [...knownMenuPaths],
    ],
    ['lab_admin', labAdminShape, ['/', '/specimens', '/locations', '/movements', '/stocktakes', '/species', '/borrows', '/compensations', '/alerts', '/stats']],
    ['teacher', userShape, ['/', '/specimens', '/species', '/borrows', '/compensations', '/alerts']],
    ['student', userShape, ['/', '/specimens', '/species', '/borrows', '/compensations', '/alerts']],
  ]

  it.each(cases)('%s: side menu in the order sent, and the pages it may enter', (role, menu, paths) => {
    const tree = seededTrees[role]
    expect(shape(sideMenu(tree))).toEqual(menu)
    const allowed = allowedPaths(tree)
    expect([...allowed].sort()).toEqual([...paths].sort())
    // Every route of the console, sub-pages included, is entered exactly when its menu path is granted.
    for (const page of pages) {
      expect(accessOf(page.menuPath, allowed), `${role} ${page.path}`).toBe(paths.includes(page.menuPath) ? 'allowed' : 'forbidden')
    }
  })

  it('every path of the seeded trees names a page of the console', () => {
    for (const path of allowedPaths(seededTrees.super_admin)) expect(knownMenuPaths.has(path), path).toBe(true)
  })
})

describe('sideMenu', () => {
  const leaf = (id: number, title: string, path: string): MenuNode => ({ id, title, path, perm: `p${id}`, icon: 'Box' })

  it.each<[string, MenuNode[] | null, Shape[]]>([
    ['no tree (menus could not be read)', null, []],
    ['an empty tree (a role without grants)', [], []],
    ['an empty group below a root is left out', [{ ...leaf(1, '组', ''), children: [{ ...leaf(2, '空组', '') }, leaf(3, '页', '/a')] }], [['组', ['页']]]],
    ['a root group without children is left out', [{ ...leaf(1, '组', ''), children: [] }, leaf(2, '页', '/a')], ['页']],
    ['a group that is also a page lists its own page first', [{ ...leaf(1, '统计', '/stats'), children: [leaf(2, '导出', '/stats/x')] }], [['统计', ['统计', '导出']]]],
  ])('%s', (_, tree, expected) => {
    expect(shape(sideMenu(tree))).toEqual(expected)
  })

  it('carries icon names, paths and unique keys', () => {
    const items = sideMenu(seededTrees.super_admin)
    expect(items[0]).toEqual({ key: '/', title: '工作台', icon: 'Odometer', path: '/' })
    const keys = JSON.stringify(items).match(/"key":"[^"]+"/g) ?? []
    expect(new Set(keys).size).toBe(keys.length)
    expect(groupsHolding(items, '/system/labs')).toEqual(['group:13'])
    expect(groupsHolding(items, '/')).toEqual([])
  })
})

describe('safeRedirect', () => {
  it.each([
    ['/specimens?q=x', '/specimens?q=x'],
    ['/system/users', '/system/users'],
    [undefined, '/'],
    [['/a', '/b'], '/'],
    ['https://elsewhere.example/', '/'],
    ['//elsewhere.example/x', '/'],
    ['/\\elsewhere.example', '/'],
    ['specimens', '/'],
  ])('%j → %s', (target, expected) => {
    expect(safeRedirect(target)).toBe(expected)
  })
})
