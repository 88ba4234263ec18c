import { describe, expect, it } from 'vitest'
import type { Backup } from '@/api/system'
import { backupTime, newestFirst } from './backupTime'

const file = (name: string, created_at: string): Backup => ({ name, size: 1, created_at, restorable: name.endsWith('.dump') })

describe('newestFirst', () => {
  it('orders by the file time, the name breaking ties with numbered suffixes in order', () => {
    const same = '2024-05-17T08:30:12.5+08:00'
    const items = [
      file('specimen-20240517-083012.dump', same),
      file('old-export.json', '2023-01-02T10:00:00+08:00'),
      file('specimen-20240517-083012-2.dump', same),
      file('specimen-20240517-083012-10.dump', same),
      file('specimen-20240601-120000.dump', '2024-06-01T12:00:00.000001+08:00'),
    ]
    expect(newestFirst(items).map((b) => b.name)).toEqual([
      'specimen-20240601-120000.dump',
      'specimen-20240517-083012-10.dump',
      'specimen-20240517-083012-2.dump',
      'specimen-20240517-083012.dump',
      'old-export.json',
    ])
    // The server's order is left alone.
    expect(items[0].name).toBe('specimen-20240517-083012.dump')
  })
})

describe('backupTime', () => {
  it('reads date and time to the second', () => {
    expect(backupTime('2024-05-17T08:30:12.123456+08:00')).toBe('2024-05-17 08:30:12')
    expect(backupTime('')).toBe('')
  })
})
