// File sizes and transfer progress as people read them: bytes up to 1 KB, then KB, MB and GB
// with one decimal (none from 100 on), binary units as file managers show them.

const UNITS = ['KB', 'MB', 'GB', 'TB']

/** "512 B", "1.5 KB", "23.4 MB", "120 MB"; "" for a size that is not a number of bytes. */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return ''
  if (bytes < 1024) return `${Math.round(bytes)} B`
  let value = bytes / 1024
  let unit = 0
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  // 1023.96 KB would round to "1024.0 KB": it reads better one unit up.
  if (value >= 999.95 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  const digits = value >= 100 ? 0 : 1
  return `${value.toFixed(digits)} ${UNITS[unit]}`
}

/** "3.2 MB / 10.0 MB", or "3.2 MB" while the whole size is not known (total 0). */
export function formatProgress(loaded: number, total: number): string {
  return total > 0 ? `${formatSize(loaded)} / ${formatSize(total)}` : formatSize(loaded)
}
