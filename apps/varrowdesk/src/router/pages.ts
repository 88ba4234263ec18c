// Every page of the console: its menu path (the path of the server's menu row that grants
// it), its title and its component, one lazy chunk each. A page helper replaces the
// component file; this table changes only when a page is added.
import type { RouteComponent } from 'vue-router'

type Lazy = () => Promise<RouteComponent>

export interface PageDef {
  /** Route name, used with router.push({ name }). */
  name: string
  /** Route path relative to /admin. */
  path: string
  /** The menu row path that must be in the caller's tree. */
  menuPath: string
  title: string
  component: Lazy
}

export const pages: PageDef[] = [
  { name: 'dashboard', path: '/', menuPath: '/', title: '工作台', component: () => import('@/pages/dashboard/DashboardPage.vue') },

  { name: 'specimens', path: '/specimens', menuPath: '/specimens', title: '标本台账', component: () => import('@/pages/specimens/SpecimenList.vue') },
  { name: 'specimen-new', path: '/specimens/new', menuPath: '/specimens', title: '标本入库', component: () => import('@/pages/specimens/SpecimenForm.vue') },
  { name: 'specimen-items', path: '/specimens/items', menuPath: '/specimens', title: '标本件', component: () => import('@/pages/specimens/ItemList.vue') },
  { name: 'specimen-labels', path: '/specimens/labels', menuPath: '/specimens', title: '打印标签', component: () => import('@/pages/specimens/LabelPrint.vue') },
  { name: 'specimen-detail', path: '/specimens/:id(\\d+)', menuPath: '/specimens', title: '标本详情', component: () => import('@/pages/specimens/SpecimenDetail.vue') },
  { name: 'specimen-edit', path: '/specimens/:id(\\d+)/edit', menuPath: '/specimens', title: '修改标本', component: () => import('@/pages/specimens/SpecimenForm.vue') },

  { name: 'locations', path: '/locations', menuPath: '/locations', title: '存放位置', component: () => import('@/pages/locations/LocationList.vue') },
  { name: 'movements', path: '/movements', menuPath: '/movements', title: '出入库', component: () => import('@/pages/movements/MovementList.vue') },
  { name: 'stocktakes', path: '/stocktakes', menuPath: '/stocktakes', title: '盘点', component: () => import('@/pages/stocktakes/StocktakeList.vue') },
  { name: 'stocktake-detail', path: '/stocktakes/:id(\\d+)', menuPath: '/stocktakes', title: '盘点详情', component: () => import('@/pages/stocktakes/StocktakeDetail.vue') },
  { name: 'species', path: '/species', menuPath: '/species', title: '物种资料', component: () => import('@/pages/species/SpeciesPage.vue') },

  { name: 'borrows', path: '/borrows', menuPath: '/borrows', title: '借用单', component: () => import('@/pages/borrows/BorrowList.vue') },
  { name: 'borrow-apply', path: '/borrows/new', menuPath: '/borrows', title: '申请借用', component: () => import('@/pages/borrows/BorrowApply.vue') },
  { name: 'borrow-counter', path: '/borrows/counter', menuPath: '/borrows', title: '借还柜台', component: () => import('@/pages/borrows/BorrowCounter.vue') },
  { name: 'borrow-detail', path: '/borrows/:id(\\d+)', menuPath: '/borrows', title: '借用单详情', component: () => import('@/pages/borrows/BorrowDetail.vue') },
  { name: 'compensations', path: '/compensations', menuPath: '/compensations', title: '赔偿记录', component: () => import('@/pages/compensations/CompensationList.vue') },
  { name: 'alerts', path: '/alerts', menuPath: '/alerts', title: '提醒', component: () => import('@/pages/alerts/AlertList.vue') },
  { name: 'stats', path: '/stats', menuPath: '/stats', title: '统计分析', component: () => import('@/pages/stats/StatsPage.vue') },

  { name: 'system-users', path: '/system/users', menuPath: '/system/users', title: '用户', component: () => import('@/pages/system/UserList.vue') },
  { name: 'system-roles', path: '/system/roles', menuPath: '/system/roles', title: '角色权限', component: () => import('@/pages/system/RoleMenus.vue') },
  { name: 'system-dicts', path: '/system/dicts', menuPath: '/system/dicts', title: '字典', component: () => import('@/pages/system/DictList.vue') },
  { name: 'system-logs', path: '/system/logs', menuPath: '/system/logs', title: '操作日志', component: () => import('@/pages/system/LogList.vue') },
  { name: 'system-configs', path: '/system/configs', menuPath: '/system/configs', title: '参数配置', component: () => import('@/pages/system/ConfigList.vue') },
  { name: 'system-backups', path: '/system/backups', menuPath: '/system/backups', title: '数据备份', component: () => import('@/pages/system/BackupList.vue') },
  { name: 'system-labs', path: '/system/labs', menuPath: '/system/labs', title: '实验室', component: () => import('@/pages/system/LabList.vue') },
]

/** The menu paths of all pages (the paths a menu tree may grant). */
export const knownMenuPaths: ReadonlySet<string> = new Set(pages.map((p) => p.menuPath))
