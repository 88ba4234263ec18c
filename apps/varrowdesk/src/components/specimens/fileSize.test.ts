import { describe, expect, it } from 'vitest'
import { formatProgress, formatSize } from './fileSize'

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [150 * 1024, '150 KB'],
    // Just under a megabyte rounds up a unit instead of reading "1024.0 KB".
    [1024 * 1024 - 1, '1.0 MB'],
    [23.44 * 1024 * 1024, '23.4 MB'],
    [200 * 1024 * 1024, '200 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [-1, ''],
    [Number.NaN, ''],
  ])('%s bytes reads %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })
})

describe('formatProgress', () => {
  it('shows the whole size when it is known, else only what came', () => {
    expect(formatProgress(512 * 1024, 2 * 1024 * 1024)).toBe('512 KB / 2.0 MB')
    expect(formatProgress(512 * 1024, 0)).toBe('512 KB')
  })
})
