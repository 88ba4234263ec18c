// The console's navigation comes from the server's menu tree: these pure functions turn the
// tree into the set of page paths the caller may enter and into the side menu's items.
import type { MenuNode } from '@/api/auth'

/** Every console page path ("/", "/specimens", "/system/users", …) in the tree. */
export function allowedPaths(tree: readonly MenuNode[] | null | undefined): Set<string> {
  const paths = new Set<string>()
  const walk = (nodes: readonly MenuNode[]) => {
    for (const node of nodes) {
      if (node.path) paths.add(node.path)
      if (node.children) walk(node.children)
    }
  }
  if (tree) walk(tree)
  return paths
}

export type Access = 'allowed' | 'forbidden'

/**
 * Whether a page whose menu path is `menuPath` may be entered. A page's sub-pages
 * ("/specimens/12", "/specimens/new") carry the menu path of their top page.
 */
export function accessOf(menuPath: string, allowed: ReadonlySet<string>): Access {
  return allowed.has(menuPath) ? 'allowed' : 'forbidden'
}

/** One entry of the side menu: a page (with a path) or a group of pages. */
export interface SideItem {
  key: string
  title: string
  icon: string
  path?: string
  children?: SideItem[]
}

/**
 * The side menu's items in the order the server sent them: nodes with children become
 * groups, nodes with a path become pages, anything else (an empty group) is left out.
 */
export function sideMenu(tree: readonly MenuNode[] | null | undefined): SideItem[] {
  const build = (nodes: readonly MenuNode[]): SideItem[] => {
    const items: SideItem[] = []
    for (const node of nodes) {
      const children = node.children?.length ? build(node.children) : []
      if (children.length) {
        // A row with a page of its own and children shows the page first inside its group.
        const own: SideItem[] = node.path
          ? [{ key: node.path, title: node.title, icon: node.icon, path: node.path }]
          : []
        items.push({ key: `group:${node.id}`, title: node.title, icon: node.icon, children: [...own, ...children] })
      } else if (node.path) {
        items.push({ key: node.path, title: node.title, icon: node.icon, path: node.path })
      }
    }
    return items
  }
  return tree ? build(tree) : []
}

/** The keys of the groups that hold `path`, outermost first (to open them in the side menu). */
export function groupsHolding(items: readonly SideItem[], path: string): string[] {
  for (const item of items) {
    if (item.path === path) return []
    if (item.children) {
      const inner = groupsHolding(item.children, path)
      if (inner.length || item.children.some((c) => c.path === path)) return [item.key, ...inner]
    }
  }
  return []
}

/**
 * Where to go after sign-in: the page the user asked for (a console path with its query),
 * else the workbench. Anything that is not a plain local path is ignored.
 */
export function safeRedirect(target: unknown): string {
  if (typeof target !== 'string') return '/'
  if (!target.startsWith('/') || target.startsWith('//') || target.includes('\\')) return '/'
  return target
}
