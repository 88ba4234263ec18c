import { effectScope } from 'vue'
import { describe, expect, it } from 'vitest'
import { ApiError } from '@/api/client'
import { useAsync } from './useAsync'
import { useList } from './useList'

// A call whose answers the test releases by hand, in any order.
function deferredCalls<T>() {
  const pending: { resolve: (v: T) => void; reject: (e: unknown) => void }[] = []
  const fn = () => new Promise<T>((resolve, reject) => pending.push({ resolve, reject }))
  return { fn, pending }
}

const tick = () => new Promise((r) => setTimeout(r, 0))

describe('useAsync', () => {
  it('keeps only the newest answer when an older one arrives late', async () => {
    const scope = effectScope()
    const { fn, pending } = deferredCalls<string>()
    const state = scope.run(() => useAsync(fn))!
    const second = state.reload()
    pending[1].resolve('new')
    await second
    pending[0].resolve('old')
    await tick()
    expect(state.data.value).toBe('new')
    expect(state.loading.value).toBe(false)
    scope.stop()
  })

  it('a failure shows until a retry succeeds, and leaves loading off', async () => {
    const scope = effectScope()
    const { fn, pending } = deferredCalls<number>()
    const state = scope.run(() => useAsync(fn))!
    expect(state.loading.value).toBe(true)
    pending[0].reject(new ApiError(0, '无法连接服务器'))
    await tick()
    expect([state.loading.value, (state.error.value as ApiError).message]).toEqual([false, '无法连接服务器'])
    const retry = state.reload()
    expect(state.error.value).toBeNull()
    pending[1].resolve(7)
    await retry
    expect([state.data.value, state.error.value, state.loading.value]).toEqual([7, null, false])
    scope.stop()
  })

  it('an answer after the page went away is dropped', async () => {
    const scope = effectScope()
    const { fn, pending } = deferredCalls<string>()
    const state = scope.run(() => useAsync(fn))!
    scope.stop()
    pending[0].resolve('late')
    await tick()
    expect(state.data.value).toBeUndefined()
  })
})

describe('useList', () => {
  it.each([
    ['no rows', [], true],
    ['rows', [{ id: 1 }], false],
  ])('%s → empty %s once loaded, never while loading', async (_, rows, empty) => {
    const scope = effectScope()
    const { fn, pending } = deferredCalls<{ items: { id: number }[] }>()
    const state = scope.run(() => useList(fn))!
    expect(state.empty.value).toBe(false)
    pending[0].resolve({ items: rows })
    await tick()
    expect([state.items.value, state.empty.value]).toEqual([rows, empty])
    scope.stop()
  })
})
