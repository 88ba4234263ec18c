// Dictionary labels for a page: loads the dictionaries once per session.
//
//   const dicts = useDicts()
//   dicts.label('item_status', row.status)    dicts.options('specimen_category')
import { useDictStore } from '@/stores/dicts'

export function useDicts() {
  const store = useDictStore()
  // A failed load leaves labels as the raw values; the next page asks again.
  store.load().catch(() => {})
  return store
}
