// A list's filters kept in the URL's query, so that a link, a reload or the browser's back
// button reproduces the list:
//
//   const filters = useQueryFilters({ q: '', status: '', offset: '0' })
//   filters.form           // what the filter bar edits
//   filters.applied        // what the list shows (the URL's query), a computed
//   filters.apply({ offset: '0' })   // form (+ patch) → URL; false when nothing changed
//
// Values are strings as in the URL; a value equal to its default is left out of the URL.
import { computed, reactive, watch, type ComputedRef } from 'vue'
import { useRoute, useRouter, type LocationQueryRaw } from 'vue-router'

export interface QueryFilters<T extends Record<string, string>> {
  form: T
  applied: ComputedRef<T>
  apply: (patch?: Partial<T>) => Promise<boolean>
}

export function useQueryFilters<T extends Record<string, string>>(defaults: T): QueryFilters<T> {
  const route = useRoute()
  const router = useRouter()
  const page = route.name
  let last = { ...defaults }

  const read = (): T => {
    const out: Record<string, string> = { ...defaults }
    for (const key of Object.keys(defaults)) {
      const value = route.query[key]
      if (typeof value === 'string') out[key] = value
    }
    return out as T
  }

  // While the router leaves for another page the old filters stay, so the list does not
  // reload with the next page's query.
  const applied = computed<T>(() => {
    if (route.name === page) last = read()
    return last as T
  })
  const form = reactive({ ...applied.value }) as T
  watch(applied, (value) => Object.assign(form, value))

  async function apply(patch: Partial<T> = {}): Promise<boolean> {
    const next: Record<string, string> = { ...form, ...patch }
    const query: LocationQueryRaw = {}
    for (const [key, value] of Object.entries(next)) {
      const text = String(value ?? '').trim()
      if (text !== '' && text !== defaults[key]) query[key] = text
    }
    const same = Object.keys(defaults).every((key) => (query[key] ?? defaults[key]) === applied.value[key])
    if (same) return false
    await router.push({ query })
    return true
  }

  return { form, applied, apply }
}
