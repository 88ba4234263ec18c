// Labs, dictionaries, settings, the operation log, users, roles and backups (the server's
// system, users and backup handlers).
import { api, type Created, type Items, type Ok, type Progress } from './client'

export interface Lab {
  id: number
  name: string
  code: string
}

export interface LabInput {
  name: string
  code: string
}

export const listLabs = () => api.get<Items<Lab>>('/labs')
export const createLab = (lab: LabInput) => api.post<Created>('/labs', lab)
export const updateLab = (id: number, lab: LabInput) => api.put<Ok>(`/labs/${id}`, lab)

export interface DictEntry {
  id: number
  dict_type: string
  label: string
  value: string
  sort: number
}

export interface DictInput {
  /** 0 or absent creates an entry. */
  id?: number
  dict_type: string
  label: string
  value: string
  sort?: number
}

/** GET /dicts, all types or those of `type`, ordered by type, sort and id. */
export const listDicts = (type?: string) => api.get<Items<DictEntry>>('/dicts', { type })
export const saveDict = (entry: DictInput) => api.post<Created>('/dicts', entry)
export const deleteDict = (id: number) => api.del<Ok>(`/dicts/${id}`)

export interface ConfigEntry {
  key: string
  value: string
  remark: string
}

export const listConfigs = () => api.get<Items<ConfigEntry>>('/configs')
export const updateConfigs = (items: { key: string; value: string }[]) =>
  api.put<Ok>('/configs', { items })

export interface LogEntry {
  id: number
  username: string
  action: string
  target: string
  detail: string
  created_at: string
}

/** GET /logs: newest first, at most 200 rows. */
export const listLogs = (q?: string) => api.get<Items<LogEntry>>('/logs', { q })

export interface User {
  id: number
  username: string
  display_name: string
  role_code: string
  role_name: string
  lab_id: number | null
  lab_name: string
  class_name: string
  enabled: boolean
}

export interface UserInput {
  username?: string
  password?: string
  display_name: string
  role_code: string
  lab_id?: number | null
  class_name?: string
  enabled?: boolean
}

/** GET /users: every user, by id ascending; the route takes no filter and no paging. */
export const listUsers = () => api.get<Items<User>>('/users')
export const createUser = (user: UserInput) => api.post<Created>('/users', user)
export const updateUser = (id: number, user: UserInput) => api.put<Ok>(`/users/${id}`, user)

export interface Role {
  id: number
  code: string
  name: string
  /** null when the role holds no menu row. */
  menu_ids: number[] | null
}

/** A menu row as GET /roles lists it: every row, permission-only ones (no path) included. */
export interface MenuRow {
  id: number
  parent_id: number | null
  title: string
  perm: string
  path: string
}

export interface RolesAnswer {
  roles: Role[]
  menus: MenuRow[]
}

export const listRoles = () => api.get<RolesAnswer>('/roles')
export const updateRoleMenus = (id: number, menuIds: number[]) =>
  api.put<Ok>(`/roles/${id}/menus`, { menu_ids: menuIds })

export interface Backup {
  name: string
  size: number
  created_at: string
  restorable: boolean
}

/** GET /backups: every backup file, by name ascending (oldest first for the server's names). */
export const listBackups = () => api.get<Items<Backup>>('/backups')
/** POST /backups: runs a whole-database dump, which may take long; no time limit. */
export const createBackup = () => api.post<{ name: string }>('/backups', undefined, { timeoutMs: 0 })
export const downloadBackup = (name: string, onProgress?: (p: Progress) => void) =>
  api.download(`/backups/${encodeURIComponent(name)}`, name, onProgress)
/** POST /backups/:name/restore: replaces the database; the server wants this word to go on. */
export const restoreBackup = (name: string) =>
  api.post<Ok>(`/backups/${encodeURIComponent(name)}/restore`, { confirm: 'RESTORE' }, { timeoutMs: 0 })
