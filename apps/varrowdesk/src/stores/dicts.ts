// The dictionaries (GET /dicts), read once per session: choice lists and labels for
// specimen_category, item_status, approval_result, return_result, compensation_status, …
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { listDicts, type DictEntry } from '@/api/system'

export const useDictStore = defineStore('dicts', () => {
  const byType = ref<Record<string, DictEntry[]>>({})
  const loaded = ref(false)
  let pending: Promise<void> | null = null

  /** Loads every dictionary once; later calls reuse the first answer. */
  function load(): Promise<void> {
    if (loaded.value) return Promise.resolve()
    if (!pending) {
      pending = listDicts()
        .then((answer) => {
          const grouped: Record<string, DictEntry[]> = {}
          for (const entry of answer.items) (grouped[entry.dict_type] ??= []).push(entry)
          byType.value = grouped
          loaded.value = true
        })
        .finally(() => {
          pending = null
        })
    }
    return pending
  }

  /** Entries of one type, in the server's order. */
  function options(type: string): DictEntry[] {
    return byType.value[type] ?? []
  }

  /** The label of a value, or the value itself when the dictionary does not list it. */
  function label(type: string, value: string): string {
    return options(type).find((e) => e.value === value)?.label ?? value
  }

  /** Forgets the dictionaries (after sign-out, or after a page changed them). */
  function reset() {
    byType.value = {}
    loaded.value = false
  }

  return { byType, loaded, load, options, label, reset }
})
