// The console's one way to the server: every call of every page goes through `api`.
//
// - Base "/api/v1", JSON in and out, the session token as "Authorization: Bearer …".
// - A failed answer becomes an ApiError carrying the HTTP status and the server's own message
//   (the "error" of its envelope, else its plain text), so pages show what the server said.
// - A session that the server no longer accepts (401, or 403 "账号已停用") calls the
//   onSessionEnd hook once per call; the session store sends the user to sign-in.
// - A network failure or a stalled server becomes ApiError status 0 "无法连接服务器"; every
//   ApiError of a request carries retry(), which sends the same request again.
// - For a super administrator who picked a lab, every call carries "X-Lab-Id".
// - A download streams to disk through the console's service worker where one controls the
//   page (streamDownload.ts), else it is read into a Blob and saved from there.

import { downloadWorker, streamToDisk } from './streamDownload'

export const NETWORK_MESSAGE = '无法连接服务器'
export const TIMEOUT_MESSAGE = '服务器长时间没有应答，请重试'

export class ApiError extends Error {
  /** HTTP status; 0 when the server could not be reached or did not answer in time. */
  readonly status: number
  /** Sends the failed request again (for a retry button); absent when it cannot be repeated. */
  retry?: () => Promise<unknown>

  constructor(status: number, message: string) {
    super(message)
    this.name = 'ApiError'
    this.status = status
  }

  get network(): boolean {
    return this.status === 0
  }

  get forbidden(): boolean {
    return this.status === 403
  }
}

/** True for an ApiError that means the caller's session is gone. */
export function endsSession(err: ApiError): boolean {
  return err.status === 401 || (err.status === 403 && err.message === '账号已停用')
}

/** The message an error shows to a person, whatever it was. */
export function errorMessage(err: unknown): string {
  if (err instanceof ApiError) return err.message
  if (err instanceof Error && err.message) return err.message
  return '操作失败'
}

export type QueryValue = string | number | boolean | null | undefined
export type Query = Record<string, QueryValue | QueryValue[]>

export interface RequestOptions {
  query?: Query
  /** A JSON body (objects and arrays are sent as JSON). */
  body?: unknown
  signal?: AbortSignal
  headers?: Record<string, string>
  /** false: send no token and leave a 401 to the caller (sign-in itself). */
  auth?: boolean
  /** true: a refused session is left to the caller, onSessionEnd is not called (sign-out). */
  quiet?: boolean
  /** Milliseconds before a call that got no answer fails with TIMEOUT_MESSAGE; 0 waits for ever. */
  timeoutMs?: number
}

export interface Progress {
  loaded: number
  /** 0 when the size is not known in advance. */
  total: number
  /** 0–100, or -1 when the size is not known. */
  percent: number
}

export interface ClientHooks {
  token(): string
  /** The lab picked in the header's lab switcher; 0 or null sends no X-Lab-Id. */
  labId(): number | null
  onSessionEnd(err: ApiError): void
}

export interface ClientOptions {
  base?: string
  fetch?: typeof fetch
  timeoutMs?: number
}

const noHooks: ClientHooks = { token: () => '', labId: () => null, onSessionEnd: () => {} }

export function buildQuery(query?: Query): string {
  if (!query) return ''
  const params = new URLSearchParams()
  for (const [key, value] of Object.entries(query)) {
    const values = Array.isArray(value) ? value : [value]
    for (const v of values) {
      if (v === undefined || v === null || v === '') continue
      params.append(key, String(v))
    }
  }
  const text = params.toString()
  return text ? `?${text}` : ''
}

/** The message of a failed answer: the envelope's "error", else the body text, else the status. */
export async function messageOf(res: Response): Promise<string> {
  let text = ''
  try {
    text = await res.text()
  } catch {
    text = ''
  }
  if (text) {
    try {
      const body = JSON.parse(text)
      if (body && typeof body === 'object' && typeof body.error === 'string' && body.error) {
        return body.error
      }
    } catch {
      // not JSON: the plain text is the message
    }
    const plain = text.trim()
    if (plain && plain.length <= 200) return plain
  }
  return `请求失败（${res.status}）`
}

function fileNameFrom(res: Response): string {
  const disposition = res.headers.get('Content-Disposition') ?? ''
  const star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(disposition)
  if (star) {
    try {
      return decodeURIComponent(star[1].trim())
    } catch {
      // fall through to the plain name
    }
  }
  const plain = /filename\s*=\s*"?([^";]+)"?/i.exec(disposition)
  return plain ? plain[1].trim() : ''
}

export function createClient(options: ClientOptions = {}) {
  const base = options.base ?? '/api/v1'
  const defaultTimeout = options.timeoutMs ?? 30_000
  let hooks: ClientHooks = noHooks
  const doFetch: typeof fetch = (...args) => (options.fetch ?? globalThis.fetch)(...args)

  function headersFor(opts: RequestOptions, json: boolean): Record<string, string> {
    const headers: Record<string, string> = { Accept: 'application/json' }
    if (json) headers['Content-Type'] = 'application/json'
    if (opts.auth !== false) {
      const token = hooks.token()
      if (token) headers.Authorization = `Bearer ${token}`
      const lab = hooks.labId()
      if (lab && lab > 0) headers['X-Lab-Id'] = String(lab)
    }
    return { ...headers, ...opts.headers }
  }

  function failed(err: ApiError, opts: RequestOptions, again: () => Promise<unknown>): ApiError {
    err.retry = again
    if (opts.auth !== false && !opts.quiet && endsSession(err)) hooks.onSessionEnd(err)
    return err
  }

  // Sends one request; the answer (or the error) is left to the callers below.
  async function send(method: string, path: string, opts: RequestOptions): Promise<Response> {
    const isForm = typeof FormData !== 'undefined' && opts.body instanceof FormData
    const json = opts.body !== undefined && !isForm
    const timeoutMs = opts.timeoutMs ?? defaultTimeout
    const controller = new AbortController()
    let timedOut = false
    const timer =
      timeoutMs > 0
        ? setTimeout(() => {
            timedOut = true
            controller.abort()
          }, timeoutMs)
        : undefined
    const onAbort = () => controller.abort()
    opts.signal?.addEventListener('abort', onAbort)
    try {
      return await doFetch(base + path + buildQuery(opts.query), {
        method,
        headers: headersFor(opts, json),
        body: json ? JSON.stringify(opts.body) : (opts.body as BodyInit | undefined),
        signal: controller.signal,
      })
    } catch (e) {
      if (opts.signal?.aborted) throw e
      throw new ApiError(0, timedOut ? TIMEOUT_MESSAGE : NETWORK_MESSAGE)
    } finally {
      if (timer !== undefined) clearTimeout(timer)
      opts.signal?.removeEventListener('abort', onAbort)
    }
  }

  async function request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
    const again = () => request<T>(method, path, opts)
    let res: Response
    try {
      res = await send(method, path, opts)
    } catch (e) {
      if (e instanceof ApiError) throw failed(e, opts, again)
      throw e
    }
    if (!res.ok) throw failed(new ApiError(res.status, await messageOf(res)), opts, again)
    const text = await res.text()
    if (!text) return undefined as T
    try {
      return JSON.parse(text) as T
    } catch {
      return text as T
    }
  }

  /**
   * Fetches a file with the session's token, reporting progress, and resolves with its bytes
   * and the server's Content-Disposition name ("" when none), without saving it (a preview).
   */
  async function fetchBlob(
    path: string,
    onProgress?: (p: Progress) => void,
    opts: RequestOptions = {},
  ): Promise<{ blob: Blob; filename: string }> {
    const again = () => fetchBlob(path, onProgress, opts)
    const o = { timeoutMs: 0, ...opts }
    let res: Response
    try {
      res = await send('GET', path, o)
    } catch (e) {
      if (e instanceof ApiError) throw failed(e, o, again)
      throw e
    }
    if (!res.ok) throw failed(new ApiError(res.status, await messageOf(res)), o, again)
    const total = Number(res.headers.get('Content-Length') ?? 0) || 0
    let blob: Blob
    if (res.body && onProgress) {
      const reader = res.body.getReader()
      const parts: Uint8Array[] = []
      let loaded = 0
      try {
        for (;;) {
          const { done, value } = await reader.read()
          if (done) break
          parts.push(value)
          loaded += value.byteLength
          onProgress({ loaded, total, percent: total ? Math.round((loaded * 100) / total) : -1 })
        }
      } catch {
        throw failed(new ApiError(0, NETWORK_MESSAGE), o, again)
      }
      blob = new Blob(parts as BlobPart[], { type: res.headers.get('Content-Type') ?? '' })
    } else {
      blob = await res.blob()
    }
    return { blob, filename: fileNameFrom(res) }
  }

  /**
   * Fetches a file with the session's token and hands it to the browser as a download named
   * `filename` (or the server's Content-Disposition name). Resolves with the blob once the last
   * byte was handed over; a file streamed to disk through the service worker is not kept, and
   * its blob holds no bytes but reports the saved size.
   */
  async function download(
    path: string,
    filename?: string,
    onProgress?: (p: Progress) => void,
    opts: RequestOptions = {},
  ): Promise<Blob> {
    // A retry of a failed download saves the file too.
    const again = () => download(path, filename, onProgress, opts)
    const worker = await downloadWorker()
    if (worker) {
      const url = new URL(base + path + buildQuery(opts.query), globalThis.location?.href).href
      const outcome = await streamToDisk(
        worker,
        { url, headers: headersFor(opts, false), filename: filename ?? '' },
        onProgress,
        opts.signal,
      )
      if (outcome.kind === 'saved') {
        const saved = new Blob([])
        Object.defineProperty(saved, 'size', { value: outcome.loaded })
        return saved
      }
      if (outcome.kind === 'failed') {
        const message = outcome.status
          ? await messageOf(new Response(outcome.text, { status: outcome.status }))
          : outcome.text || NETWORK_MESSAGE
        throw failed(new ApiError(outcome.status, message), opts, again)
      }
      // The worker did not take the ticket: nothing was saved, read it here instead.
    }
    let got: { blob: Blob; filename: string }
    try {
      got = await fetchBlob(path, onProgress, opts)
    } catch (e) {
      if (e instanceof ApiError) e.retry = again
      throw e
    }
    saveBlob(got.blob, filename || got.filename || 'download')
    return got.blob
  }

  /** Posts a multipart form through XMLHttpRequest, reporting upload progress. */
  function upload<T>(
    path: string,
    form: FormData,
    onProgress?: (p: Progress) => void,
    opts: RequestOptions = {},
  ): Promise<T> {
    const again = () => upload<T>(path, form, onProgress, opts)
    return new Promise<T>((resolve, reject) => {
      const xhr = new XMLHttpRequest()
      xhr.open('POST', base + path + buildQuery(opts.query))
      for (const [k, v] of Object.entries(headersFor(opts, false))) xhr.setRequestHeader(k, v)
      xhr.upload.onprogress = (e) => {
        onProgress?.({
          loaded: e.loaded,
          total: e.lengthComputable ? e.total : 0,
          percent: e.lengthComputable && e.total ? Math.round((e.loaded * 100) / e.total) : -1,
        })
      }
      xhr.onload = () => {
        const text = xhr.responseText
        if (xhr.status >= 200 && xhr.status < 300) {
          try {
            resolve((text ? JSON.parse(text) : undefined) as T)
          } catch {
            resolve(text as T)
          }
          return
        }
        const res = new Response(text, { status: xhr.status })
        messageOf(res).then((m) => reject(failed(new ApiError(xhr.status, m), opts, again)))
      }
      xhr.onerror = () => reject(failed(new ApiError(0, NETWORK_MESSAGE), opts, again))
      xhr.onabort = () => reject(new DOMException('上传已取消', 'AbortError'))
      opts.signal?.addEventListener('abort', () => xhr.abort())
      xhr.send(form)
    })
  }

  return {
    /** Installs the session's hooks (the session store does this once at start). */
    configure(h: ClientHooks) {
      hooks = h
    },
    request,
    get: <T>(path: string, query?: Query, opts: RequestOptions = {}) =>
      request<T>('GET', path, { ...opts, query }),
    post: <T>(path: string, body?: unknown, opts: RequestOptions = {}) =>
      request<T>('POST', path, { ...opts, body }),
    put: <T>(path: string, body?: unknown, opts: RequestOptions = {}) =>
      request<T>('PUT', path, { ...opts, body }),
    del: <T>(path: string, opts: RequestOptions = {}) => request<T>('DELETE', path, opts),
    fetchBlob,
    download,
    upload,
  }
}

export type Client = ReturnType<typeof createClient>

/** Hands a blob to the browser as a file download. */
export function saveBlob(blob: Blob, filename: string) {
  if (typeof document === 'undefined') return
  const url = URL.createObjectURL(blob)
  const a = document.createElement('a')
  a.href = url
  a.download = filename
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 10_000)
}

/** The client that every API module uses. */
export const api = createClient()

// Answer shapes shared by every area.
export interface Items<T> {
  items: T[]
}
export interface Created {
  id: number
}
export interface Ok {
  ok: true
}
