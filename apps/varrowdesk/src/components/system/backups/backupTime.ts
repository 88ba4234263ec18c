// How the backup page orders and dates its files.
import type { Backup } from '@/api/system'

/** "2024-05-17 08:30:12" of the server's timestamp (already in the server's local time). */
export function backupTime(stamp: string): string {
  return stamp ? stamp.slice(0, 19).replace('T', ' ') : ''
}

/**
 * The newest file first. The server lists by name; a file's time is when it was last written,
 * which for a file copied into the folder by hand can differ from the time in its name, so
 * the time decides and the name only breaks ties (two backups of one second get "-1", "-2"…).
 */
export function newestFirst(items: readonly Backup[]): Backup[] {
  const at = (b: Backup) => Date.parse(b.created_at) || 0
  // Without the ending, so that "…-083012" sorts before its "…-083012-1".
  const stem = (b: Backup) => b.name.replace(/\.(dump|json)$/, '')
  return [...items].sort((a, b) => at(b) - at(a) || stem(b).localeCompare(stem(a), 'en', { numeric: true }))
}
