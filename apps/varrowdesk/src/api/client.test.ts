import { describe, expect, it, vi } from 'vitest'
import { ApiError, NETWORK_MESSAGE, TIMEOUT_MESSAGE, buildQuery, createClient, type ClientHooks } from './client'

interface Seen {
  url: string
  method: string
  headers: Record<string, string>
  body: unknown
}

// A fetch that answers from a function and records what was sent.
function fakeFetch(answer: (call: Seen) => Response | Promise<Response>) {
  const seen: Seen[] = []
  const fn = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const call: Seen = {
      url: String(input),
      method: init?.method ?? 'GET',
      headers: Object.fromEntries(Object.entries((init?.headers as Record<string, string>) ?? {})),
      body: init?.body ? JSON.parse(String(init.body)) : undefined,
    }
    seen.push(call)
    if (init?.signal?.aborted) throw new DOMException('aborted', 'AbortError')
    return answer(call)
  })
  return { fetch: fn as unknown as typeof fetch, seen }
}

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json; charset=utf-8' } })

function setup(answer: (call: Seen) => Response | Promise<Response>, hooks: Partial<ClientHooks> = {}, timeoutMs?: number) {
  const f = fakeFetch(answer)
  const client = createClient({ fetch: f.fetch, timeoutMs })
  const onSessionEnd = vi.fn()
  client.configure({ token: () => 'tok', labId: () => null, onSessionEnd, ...hooks })
  return { client, seen: f.seen, onSessionEnd, fetch: f.fetch }
}

async function failureOf(p: Promise<unknown>): Promise<ApiError> {
  try {
    await p
  } catch (e) {
    expect(e).toBeInstanceOf(ApiError)
    return e as ApiError
  }
  throw new Error('the call did not fail')
}

describe('answers', () => {
  it('sends JSON with the token under /api/v1 and answers the parsed body', async () => {
    const { client, seen } = setup(() => json(200, { id: 7 }))
    await expect(client.post('/labs', { name: '一号', code: 'L1' })).resolves.toEqual({ id: 7 })
    expect(seen[0]).toMatchObject({
      url: '/api/v1/labs',
      method: 'POST',
      body: { name: '一号', code: 'L1' },
      headers: { Authorization: 'Bearer tok', 'Content-Type': 'application/json' },
    })
  })

  it('leaves empty query values out', async () => {
    const { client, seen } = setup(() => json(200, { items: [] }))
    await client.get('/specimens', { q: '凤蝶 A', status: '', lab: undefined, page: 2, tag: ['a', 'b'] })
    expect(seen[0].url).toBe('/api/v1/specimens?q=%E5%87%A4%E8%9D%B6+A&page=2&tag=a&tag=b')
    expect(buildQuery({})).toBe('')
  })

  // Failed answers: status, the message a person sees, and whether the session ends.
  const failures: [string, Response, number, string, boolean][] = [
    ['the envelope message', json(400, { error: '编号不正确' }), 400, '编号不正确', false],
    ['a 404 of a record', json(404, { error: '标本不存在' }), 404, '标本不存在', false],
    ['403 keeps the server text', json(403, { error: '没有权限' }), 403, '没有权限', false],
    ['403 of a disabled account ends the session', json(403, { error: '账号已停用' }), 403, '账号已停用', true],
    ['401 ends the session', json(401, { error: '登录已失效' }), 401, '登录已失效', true],
    ['plain text of the router', new Response('404 page not found', { status: 404 }), 404, '404 page not found', false],
    ['an empty 500', new Response('', { status: 500 }), 500, '请求失败（500）', false],
    ['an HTML error page', new Response(`<html>${'x'.repeat(300)}</html>`, { status: 502 }), 502, '请求失败（502）', false],
  ]
  it.each(failures)('%s', async (_, res, status, message, ends) => {
    const { client, onSessionEnd } = setup(() => res)
    const err = await failureOf(client.get('/x'))
    expect([err.status, err.message]).toEqual([status, message])
    expect(onSessionEnd).toHaveBeenCalledTimes(ends ? 1 : 0)
  })

  it('sign-in (auth: false) sends no token and leaves its 401 to the caller', async () => {
    const { client, seen, onSessionEnd } = setup(() => json(401, { error: '用户名或密码错误' }))
    const err = await failureOf(client.post('/auth/login', { username: 'a', password: 'b' }, { auth: false }))
    expect(err.message).toBe('用户名或密码错误')
    expect(seen[0].headers.Authorization).toBeUndefined()
    expect(onSessionEnd).not.toHaveBeenCalled()
  })

  it('a quiet call (sign-out) leaves its 401 to the caller', async () => {
    const { client, onSessionEnd } = setup(() => json(401, { error: '登录已失效' }))
    await failureOf(client.post('/auth/logout', undefined, { quiet: true }))
    expect(onSessionEnd).not.toHaveBeenCalled()
  })
})

describe('network failures', () => {
  it('an unreachable server is ApiError 0 "无法连接服务器", and retry() sends the call again', async () => {
    let up = false
    const { client, seen } = setup(() => {
      if (!up) throw new TypeError('fetch failed')
      return json(200, { ok: true })
    })
    const err = await failureOf(client.put('/configs', { items: [] }))
    expect([err.status, err.message, err.network]).toEqual([0, NETWORK_MESSAGE, true])
    up = true
    await expect(err.retry?.()).resolves.toEqual({ ok: true })
    expect(seen.map((c) => [c.method, c.url])).toEqual([
      ['PUT', '/api/v1/configs'],
      ['PUT', '/api/v1/configs'],
    ])
  })

  it('a server that never answers fails after the timeout instead of spinning for ever', async () => {
    const f = fakeFetch(() => new Promise<Response>(() => {}))
    // The fake honours the abort signal the way fetch does.
    const hanging: typeof fetch = (input, init) =>
      new Promise((resolve, reject) => {
        init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
        void f.fetch(input, init).then(resolve)
      })
    const client = createClient({ fetch: hanging, timeoutMs: 20 })
    const err = await failureOf(client.get('/dashboard'))
    expect([err.status, err.message]).toEqual([0, TIMEOUT_MESSAGE])
  })

  it("the caller's own abort is passed on, not turned into a network error", async () => {
    const { client } = setup(() => {
      throw new DOMException('aborted', 'AbortError')
    })
    const controller = new AbortController()
    controller.abort()
    await expect(client.get('/x', undefined, { signal: controller.signal })).rejects.toMatchObject({ name: 'AbortError' })
  })
})

describe('X-Lab-Id', () => {
  it.each<[number | null, string | undefined]>([
    [null, undefined],
    [0, undefined],
    [3, '3'],
  ])('lab %j → header %j', async (lab, header) => {
    const { client, seen } = setup(() => json(200, { items: [] }), { labId: () => lab })
    await client.get('/locations')
    expect(seen[0].headers['X-Lab-Id']).toBe(header)
  })

  it('follows the switcher between calls', async () => {
    let lab: number | null = 2
    const { client, seen } = setup(() => json(200, {}), { labId: () => lab })
    await client.get('/a')
    lab = null
    await client.get('/b')
    expect(seen.map((c) => c.headers['X-Lab-Id'])).toEqual(['2', undefined])
  })
})

describe('download', () => {
  it('reads the file with the token and reports progress', async () => {
    const bytes = new Uint8Array(1000).fill(7)
    const { client, seen } = setup(() => new Response(bytes, { status: 200, headers: { 'Content-Length': '1000' } }))
    const progress: number[] = []
    const blob = await client.download('/backups/a.dump', 'a.dump', (p) => progress.push(p.percent))
    expect(blob.size).toBe(1000)
    expect(seen[0].headers.Authorization).toBe('Bearer tok')
    expect(progress.at(-1)).toBe(100)
  })

  it('a refused download is an ApiError with the server message', async () => {
    const { client } = setup(() => json(404, { error: '备份不存在' }))
    const err = await failureOf(client.download('/backups/x.dump'))
    expect([err.status, err.message]).toEqual([404, '备份不存在'])
  })
})
