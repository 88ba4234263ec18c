// Dictionary types as the 字典 page shows them: the seeded types by their Chinese names, and
// the entries grouped by type in the server's order (type, then sort, then id).
import type { DictEntry, DictInput } from '@/api/system'

/** The Chinese names of the types the console itself reads. */
export const DICT_TYPE_NAMES: Readonly<Record<string, string>> = {
  specimen_category: '标本类别',
  item_status: '标本件状态',
  approval_result: '审批结果',
  return_result: '归还结果',
  compensation_status: '赔偿状态',
}

/** A type's Chinese name, or '' for a type the console does not know. */
export const dictTypeName = (type: string) => DICT_TYPE_NAMES[type] ?? ''

export interface DictGroup {
  type: string
  name: string
  entries: DictEntry[]
}

/** The entries grouped by type, types and entries in the order they came. */
export function groupDicts(entries: readonly DictEntry[]): DictGroup[] {
  const groups = new Map<string, DictGroup>()
  for (const e of entries) {
    let g = groups.get(e.dict_type)
    if (!g) groups.set(e.dict_type, (g = { type: e.dict_type, name: dictTypeName(e.dict_type), entries: [] }))
    g.entries.push(e)
  }
  return [...groups.values()]
}

/** The sort numbers the form allows (the server keeps a 32-bit integer). */
export const SORT_MIN = -99999
export const SORT_MAX = 99999

/**
 * The body of a save, or what is wrong with the form: the server refuses an empty type, label
 * or value, and stores them as sent, so only the blanks around them are dropped.
 */
export function checkDict(form: { id: number; dict_type: string; label: string; value: string; sort: number | null | undefined }): string | DictInput {
  const dict_type = form.dict_type.trim()
  const label = form.label.trim()
  const value = form.value.trim()
  if (!dict_type || !label || !value) return '请填写字典类型、名称和值'
  const sort = form.sort ?? 0
  if (!Number.isInteger(sort) || sort < SORT_MIN || sort > SORT_MAX) return `排序请填写 ${SORT_MIN} 到 ${SORT_MAX} 之间的整数`
  return { id: form.id, dict_type, label, value, sort }
}
