// A role's menu rows as a tree of checkboxes. Every row is granted on its own (the server
// stores exactly the ids it is sent, groups included), so the tree keeps the rows independent
// and adds two rules of its own: ticking a row ticks the rows above it, without which it would
// not reach the side menu; unticking a row unticks the rows below it.
import type { MenuRow } from '@/api/system'

/** group: a heading of the side menu; page: a menu entry; perm: a permission with no entry. */
export type MenuKind = 'group' | 'page' | 'perm'

export interface MenuTreeNode {
  id: number
  title: string
  perm: string
  path: string
  kind: MenuKind
  children?: MenuTreeNode[]
}

export function kindOf(row: Pick<MenuRow, 'perm' | 'path'>): MenuKind {
  if (row.perm.startsWith('group.')) return 'group'
  return row.path ? 'page' : 'perm'
}

/** The rows as a tree in the order given; a row whose parent is not listed becomes a root. */
export function menuTree(rows: MenuRow[]): MenuTreeNode[] {
  const nodes = new Map<number, MenuTreeNode>()
  for (const r of rows) nodes.set(r.id, { id: r.id, title: r.title, perm: r.perm, path: r.path, kind: kindOf(r) })
  const roots: MenuTreeNode[] = []
  for (const r of rows) {
    const node = nodes.get(r.id)!
    const parent = r.parent_id === null ? undefined : nodes.get(r.parent_id)
    if (parent) (parent.children ??= []).push(node)
    else roots.push(node)
  }
  return roots
}

function ancestors(rows: MenuRow[], id: number): number[] {
  const parentOf = new Map(rows.map((r) => [r.id, r.parent_id]))
  const out: number[] = []
  const seen = new Set<number>([id])
  for (let p = parentOf.get(id) ?? null; p !== null && !seen.has(p); p = parentOf.get(p) ?? null) {
    out.push(p)
    seen.add(p)
  }
  return out
}

function descendants(rows: MenuRow[], id: number): number[] {
  const out: number[] = []
  const walk = (parent: number) => {
    for (const r of rows) {
      if (r.parent_id === parent && !out.includes(r.id) && r.id !== id) {
        out.push(r.id)
        walk(r.id)
      }
    }
  }
  walk(id)
  return out
}

/** The granted set after ticking (`on`) or unticking row `id`. */
export function toggle(rows: MenuRow[], granted: ReadonlySet<number>, id: number, on: boolean): Set<number> {
  const next = new Set(granted)
  if (on) for (const x of [id, ...ancestors(rows, id)]) next.add(x)
  else for (const x of [id, ...descendants(rows, id)]) next.delete(x)
  return next
}

/** Granted entries and groups that the side menu will not show because a row above is not granted. */
export function unreachable(rows: MenuRow[], granted: ReadonlySet<number>): MenuRow[] {
  return rows.filter((r) => granted.has(r.id) && kindOf(r) !== 'perm' && ancestors(rows, r.id).some((a) => !granted.has(a)))
}

/** The granted ids in the rows' order (the order the server lists its rows in). */
export function orderedIds(rows: MenuRow[], granted: ReadonlySet<number>): number[] {
  return rows.filter((r) => granted.has(r.id)).map((r) => r.id)
}

// The grants the server makes again at every start, whatever was saved here: these rows for
// the roles listed, and for the super administrator every row but the students' and teachers'
// own view of the compensation records.
const GRANTED_AT_START: Record<string, readonly string[]> = {
  'alert.view': ['super_admin', 'lab_admin', 'teacher', 'student'],
  'compensation.view': ['teacher', 'student'],
  'system.lab': ['super_admin'],
}
const NOT_FOR_SUPER_ADMIN = 'compensation.view'

/** The rows that role `code` holds again after every start of the server. */
export function grantedAtStart(rows: MenuRow[], code: string): MenuRow[] {
  if (code === 'super_admin') return rows.filter((r) => r.perm !== NOT_FOR_SUPER_ADMIN)
  return rows.filter((r) => GRANTED_AT_START[r.perm]?.includes(code))
}
