// History-mode routes under /admin/: the sign-in page, and every page of `pages` inside the
// frame; unknown paths show the console's 404 page. A page outside the caller's menu tree
// shows 没有权限 (AppLayout decides from the route's menuPath).
import { createRouter, createWebHistory, type RouteRecordRaw, type Router } from 'vue-router'
import { endsSession } from '@/api/client'
import { ApiError } from '@/api/client'
import { useSession } from '@/stores/session'
import { pages } from './pages'
import { preloadRoute } from './preload'
// The sign-in page is the first thing most visits show: it rides in the main chunk, so the
// form is up without waiting for a second round of downloads.
import SignInPage from '@/pages/auth/SignInPage.vue'

const TITLE = '生物标本管理系统'

export const routes: RouteRecordRaw[] = [
  {
    path: '/login',
    name: 'signin',
    component: SignInPage,
    meta: { public: true, title: '登录' },
  },
  {
    path: '/',
    component: () => import('@/layouts/AppLayout.vue'),
    children: [
      ...pages.map((p) => ({
        path: p.path.replace(/^\//, ''),
        name: p.name,
        component: p.component,
        meta: { menuPath: p.menuPath, title: p.title },
      })),
      {
        path: ':pathMatch(.*)*',
        name: 'not-found',
        component: () => import('@/pages/errors/ErrorPage.vue'),
        props: { kind: 'not-found' },
        meta: { title: '页面不存在' },
      },
    ],
  },
]

export function createAppRouter(): Router {
  const router = createRouter({ history: createWebHistory('/admin/'), routes })

  // The check of a stored session with the server, while one is under way.
  let checking: Promise<void> | null = null

  router.beforeEach(async (to) => {
    const session = useSession()
    if (to.meta.public) {
      // Someone already signed in has no business on the sign-in page.
      return session.signedIn && to.name === 'signin' ? { path: '/' } : true
    }
    if (!session.signedIn) return { name: 'signin', query: { redirect: to.fullPath } }
    if (!session.refreshed) {
      checking ??= session
        .refresh()
        .catch(async (e) => {
          // A refused session was cleared by the client's hook; a server that cannot be
          // reached leaves the stored user and menus in place.
          if (!(e instanceof ApiError && endsSession(e))) return
          session.clear()
          // Refused while the first page was still opening: back to sign-in once it is open,
          // and to that page afterwards.
          await router.isReady()
          const here = router.currentRoute.value
          if (!session.signedIn && !here.meta.public) {
            void router.replace({ name: 'signin', query: { redirect: here.fullPath } })
          }
        })
        .finally(() => (checking = null))
      // With the profile and menus stored at sign-in the page opens at once while the server
      // confirms the session beside it; a refused session returns to sign-in (App.vue).
      if (session.user && session.menus) return true
      // Without them, the page's code downloads while the session is checked, not after.
      preloadRoute(to)
      await checking
      if (!session.signedIn) return { name: 'signin', query: { redirect: to.fullPath } }
    }
    return true
  })

  router.afterEach((to) => {
    const title = to.meta.title as string | undefined
    document.title = title ? `${title} - ${TITLE}` : TITLE
  })

  return router
}
