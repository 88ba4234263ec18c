// How the 参数配置 page edits a setting. Values are text on the server and each reader reads
// its own meaning into them; the page offers the editor that fits the value as it is stored.
import type { ConfigEntry } from '@/api/system'

/** "true"/"false": a switch; a whole number: a number field; anything else: a text field. */
export type ConfigKind = 'boolean' | 'integer' | 'text'

export function configKind(value: string): ConfigKind {
  if (value === 'true' || value === 'false') return 'boolean'
  if (/^[+-]?\d+$/.test(value.trim())) return 'integer'
  return 'text'
}

/** The settings whose draft differs from the stored value, as PUT /configs takes them. */
export function changedConfigs(entries: readonly ConfigEntry[], drafts: Readonly<Record<string, string>>) {
  return entries.filter((e) => e.key in drafts && drafts[e.key] !== e.value).map((e) => ({ key: e.key, value: drafts[e.key] }))
}

/**
 * What is wrong with the changes, or '' when nothing is. The server stores any text, but the
 * readers of whole-number settings (loan days, check minutes) take a blank, a fraction or a
 * value of 0 or less as their default: such a value would silently not apply.
 */
export function configsProblem(entries: readonly ConfigEntry[], changes: readonly { key: string; value: string }[]): string {
  if (!changes.length) return '没有要保存的修改'
  for (const c of changes) {
    const entry = entries.find((e) => e.key === c.key)
    if (entry && configKind(entry.value) === 'integer' && !(/^\d+$/.test(c.value) && Number(c.value) > 0)) {
      return `「${entry.remark || entry.key}」请填写大于 0 的整数`
    }
  }
  return ''
}

/**
 * The drafts after the stored values were read again: a draft that was not changed follows the
 * stored value; a changed one is kept (a failed save loses nothing). `before` are the stored
 * values the drafts were made against.
 */
export function mergeDrafts(
  drafts: Readonly<Record<string, string>>,
  before: readonly ConfigEntry[],
  after: readonly ConfigEntry[],
): Record<string, string> {
  const old = new Map(before.map((e) => [e.key, e.value]))
  const next: Record<string, string> = {}
  for (const e of after) {
    const draft = drafts[e.key]
    next[e.key] = draft === undefined || draft === old.get(e.key) ? e.value : draft
  }
  return next
}
