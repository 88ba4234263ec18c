import type { RouteLocationNormalized } from 'vue-router'

/** Starts downloading the lazy components of a route (the layout and the page) without
 *  waiting for them: the router's own load later finds them in the browser's module map. */
export function preloadRoute(to: Pick<RouteLocationNormalized, 'matched'>): void {
  for (const record of to.matched) {
    const component = record.components?.default
    if (typeof component === 'function') void (component as () => Promise<unknown>)().catch(() => {})
  }
}
