// How the operation log shows a row: its time to the second, and its detail whole, with a
// JSON detail (the body an extension call sent, say) laid out readably.

/** The log list's cap: the server answers the newest rows only. */
export const LOG_LIST_MAX = 200

/** "2024-05-17 08:30:05" of the server's RFC 3339 timestamp (its local time); "" for none. */
export function logTime(stamp: string | null | undefined): string {
  return stamp ? stamp.slice(0, 19).replace('T', ' ') : ''
}

export interface ShownDetail {
  text: string
  /** True when the detail was a JSON object or array, now indented. */
  json: boolean
}

/**
 * The whole detail to read: a JSON object or array indented by two spaces, anything else
 * (most details are a name or an order number) as it was written.
 */
export function shownDetail(detail: string): ShownDetail {
  const trimmed = detail.trim()
  if (trimmed.startsWith('{') || trimmed.startsWith('[')) {
    try {
      return { text: JSON.stringify(JSON.parse(trimmed), null, 2), json: true }
    } catch {
      // not JSON after all: shown as written
    }
  }
  return { text: detail, json: false }
}
