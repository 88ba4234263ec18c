// The signed-in session: token, user and menu tree, kept in localStorage so a reload or a
// second tab keeps it; and, for a super administrator, the lab picked in the header.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import * as auth from '@/api/auth'
import type { MenuNode, SessionUser } from '@/api/auth'
import { allowedPaths, sideMenu } from '@/router/menu'

export const SESSION_KEY = 'varrowdesk.session'
export const LAB_KEY = 'varrowdesk.lab'

interface Stored {
  token: string
  user: SessionUser | null
  menus: MenuNode[] | null
}

function readStored(): Stored {
  try {
    const raw = localStorage.getItem(SESSION_KEY)
    if (raw) {
      const s = JSON.parse(raw) as Partial<Stored>
      if (typeof s.token === 'string' && s.token) {
        return { token: s.token, user: s.user ?? null, menus: s.menus ?? null }
      }
    }
  } catch {
    // unreadable storage: no session
  }
  return { token: '', user: null, menus: null }
}

function readLab(): number {
  const n = Number(localStorage.getItem(LAB_KEY) ?? 0)
  return Number.isInteger(n) && n > 0 ? n : 0
}

export const useSession = defineStore('session', () => {
  const initial = readStored()
  const token = ref(initial.token)
  const user = ref<SessionUser | null>(initial.user)
  const menus = ref<MenuNode[] | null>(initial.menus)
  /** The lab a super administrator picked; 0 is 全部实验室. */
  const labId = ref(readLab())
  /** Bumped when the lab changes, so the page shown reloads its data. */
  const labEpoch = ref(0)
  /** True once /auth/me has answered since this page was loaded. */
  const refreshed = ref(false)
  /** True when the last session ended by the user's own sign-out (no way back to the page). */
  const signedOut = ref(false)
  /** Why the last session ended, for the sign-in page to say (e.g. after a restore); '' when no reason. */
  const notice = ref('')

  const signedIn = computed(() => token.value !== '')
  const isSuperAdmin = computed(() => user.value?.role_code === 'super_admin')
  const allowed = computed(() => allowedPaths(menus.value))
  const menuItems = computed(() => sideMenu(menus.value))
  /** The X-Lab-Id the client sends: only a super administrator's choice. */
  const labHeader = computed(() => (isSuperAdmin.value && labId.value > 0 ? labId.value : null))

  function persist() {
    if (token.value) {
      localStorage.setItem(SESSION_KEY, JSON.stringify({ token: token.value, user: user.value, menus: menus.value }))
    } else {
      localStorage.removeItem(SESSION_KEY)
    }
  }

  async function signIn(username: string, password: string) {
    const answer = await auth.login(username, password)
    token.value = answer.token
    user.value = answer.user
    menus.value = answer.menus ?? []
    refreshed.value = true
    signedOut.value = false
    notice.value = ''
    if (answer.user.role_code !== 'super_admin') setLab(0)
    persist()
  }

  /** Reloads user and menus from the server (on start with a stored token). */
  async function refresh() {
    const profile = await auth.me()
    user.value = profile.user
    menus.value = profile.menus ?? []
    refreshed.value = true
    persist()
  }

  /** Forgets the session locally (after sign-out, or when the server refused it). */
  function clear() {
    token.value = ''
    user.value = null
    menus.value = null
    refreshed.value = false
    persist()
  }

  /**
   * Signs out on the server (its failure does not matter) and forgets the session; `reason`
   * is shown on the sign-in page.
   */
  async function signOut(reason = '') {
    try {
      if (token.value) await auth.logout()
    } catch {
      // the session is gone either way
    }
    signedOut.value = true
    notice.value = reason
    clear()
  }

  function setLab(id: number) {
    labId.value = id > 0 ? id : 0
    if (labId.value) localStorage.setItem(LAB_KEY, String(labId.value))
    else localStorage.removeItem(LAB_KEY)
    labEpoch.value++
  }

  /** Takes over a change made by another tab (sign-in, sign-out, lab). */
  function syncFromStorage() {
    const s = readStored()
    if (s.token !== token.value) {
      token.value = s.token
      user.value = s.user
      menus.value = s.menus
    }
    const lab = readLab()
    if (lab !== labId.value) {
      labId.value = lab
      labEpoch.value++
    }
  }

  return {
    token,
    user,
    menus,
    labId,
    labEpoch,
    refreshed,
    signedOut,
    notice,
    signedIn,
    isSuperAdmin,
    allowed,
    menuItems,
    labHeader,
    signIn,
    refresh,
    clear,
    signOut,
    setLab,
    syncFromStorage,
  }
})
