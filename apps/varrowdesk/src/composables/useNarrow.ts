// True while the window is narrower than 768 px (a phone): the side menu becomes a drawer.
import { onScopeDispose, ref } from 'vue'

export const NARROW_QUERY = '(max-width: 767px)'

export function useNarrow() {
  const query = window.matchMedia(NARROW_QUERY)
  const narrow = ref(query.matches)
  const onChange = (e: MediaQueryListEvent) => {
    narrow.value = e.matches
  }
  query.addEventListener('change', onChange)
  onScopeDispose(() => query.removeEventListener('change', onChange))
  return narrow
}
