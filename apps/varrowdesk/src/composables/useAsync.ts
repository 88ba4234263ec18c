// Loading, error and retry state around one asynchronous call, for every page:
//
//   const { data, loading, error, reload } = useAsync(() => listLabs())
//   <PageState :loading="loading" :error="error" @retry="reload"> … </PageState>
//
// Only the newest call's result is kept, so a slow earlier answer never overwrites a later one.
import { onScopeDispose, ref, shallowRef, type Ref, type ShallowRef } from 'vue'

export interface AsyncState<T> {
  data: ShallowRef<T | undefined>
  loading: Ref<boolean>
  error: ShallowRef<unknown>
  /** Runs the call again; resolves with its result, or undefined when it failed. */
  reload: () => Promise<T | undefined>
}

export interface AsyncOptions {
  /** false: wait for the first reload() instead of calling at once. */
  immediate?: boolean
}

export function useAsync<T>(fn: () => Promise<T>, options: AsyncOptions = {}): AsyncState<T> {
  const data = shallowRef<T>()
  const loading = ref(false)
  const error = shallowRef<unknown>(null)
  let seq = 0
  let disposed = false
  onScopeDispose(() => {
    disposed = true
  })

  async function reload(): Promise<T | undefined> {
    const mine = ++seq
    loading.value = true
    error.value = null
    try {
      const result = await fn()
      if (mine === seq && !disposed) data.value = result
      return result
    } catch (e) {
      if (mine === seq && !disposed) error.value = e
      return undefined
    } finally {
      if (mine === seq) loading.value = false
    }
  }

  if (options.immediate !== false) void reload()
  return { data, loading, error, reload }
}
