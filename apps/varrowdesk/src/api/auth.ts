// Sign-in, the caller's profile and sign-out (the server's auth handlers).
import { api, type Ok } from './client'

/** The signed-in user as the server describes it. */
export interface SessionUser {
  id: number
  username: string
  display_name: string
  role_code: string
  role_name: string
  /** 0 when the account belongs to no lab. */
  lab_id: number
  class_name: string
}

/** One entry of the caller's menu tree; "children" is absent on a leaf. */
export interface MenuNode {
  id: number
  title: string
  path: string
  perm: string
  icon: string
  children?: MenuNode[]
}

export interface LoginAnswer {
  token: string
  user: SessionUser
  /** null when the server could not read the tree. */
  menus: MenuNode[] | null
}

export interface Profile {
  user: SessionUser
  menus: MenuNode[] | null
}

/** POST /auth/login: a wrong name or password fails with 401 "用户名或密码错误". */
export function login(username: string, password: string) {
  return api.post<LoginAnswer>('/auth/login', { username, password }, { auth: false })
}

/** GET /auth/me: the user and menu tree of the current session. */
export function me() {
  return api.get<Profile>('/auth/me')
}

/** POST /auth/logout: ends the session on the server (a session already gone is no news). */
export function logout() {
  return api.post<Ok>('/auth/logout', undefined, { quiet: true })
}
