// A list page's state over an {"items": [...]} answer, with its filter as reactive params:
//
//   const filter = reactive({ q: '', status: '' })
//   const { items, loading, error, empty, reload } = useList(() => listItems(filter))
//   watch(filter, reload)  // or reload on a search button
import { computed, type ComputedRef } from 'vue'
import type { Items } from '@/api/client'
import { useAsync, type AsyncOptions, type AsyncState } from './useAsync'

export interface ListState<T, A extends Items<T>> extends AsyncState<A> {
  items: ComputedRef<T[]>
  /** True once loaded without error and with no rows. */
  empty: ComputedRef<boolean>
}

export function useList<T, A extends Items<T> = Items<T>>(
  fn: () => Promise<A>,
  options: AsyncOptions = {},
): ListState<T, A> {
  const state = useAsync(fn, options)
  const items = computed(() => state.data.value?.items ?? [])
  const empty = computed(
    () => !state.loading.value && !state.error.value && state.data.value !== undefined && items.value.length === 0,
  )
  return { ...state, items, empty }
}
