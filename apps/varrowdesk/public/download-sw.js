// The console's downloads, streamed to disk.
//
// A page cannot hand the browser a request with its session headers as a download, and
// reading the answer into a Blob first holds the whole file in the tab. So the page posts a
// ticket here ({url, headers, filename} and a MessagePort), gets back a one-time address
// under __download/, and opens it in a hidden frame. The fetch of that address is answered by
// fetching the real URL with the ticket's headers and passing its body on as an attachment,
// piece by piece; the browser writes it to disk as it arrives.
//
// On the ticket's port the page hears: "ticket" {id}, "begin" (the address was fetched),
// "progress" {loaded, total}, "done" {loaded, total} after the last byte was passed on, or
// "error" {status, text} (status 0: no answer or the transfer broke off). An error answer of
// the API is never saved: the frame gets 204 and the page shows the server's text.

const PREFIX = new URL('__download/', self.registration.scope).pathname
const TICKET_MS = 60_000
const PROGRESS_MS = 100

/** Tickets not used yet: id → {url, headers, filename, port, expires}. */
const tickets = new Map()

self.addEventListener('install', (event) => {
  self.skipWaiting()
  // Only the download address needs this worker: where the browser can route, every other
  // request of the console goes straight to the network without waking it.
  try {
    if (event.addRoutes && typeof URLPattern === 'function') {
      const downloads = new URLPattern({ pathname: `${PREFIX}*` })
      event.waitUntil(
        event.addRoutes([{ condition: { not: { urlPattern: downloads } }, source: 'network' }]).catch(() => {}),
      )
    }
  } catch {
    // Routing not understood: the fetch handler below lets those requests pass.
  }
})

self.addEventListener('activate', (event) => {
  // Control the open console at once, so that its first download can stream.
  event.waitUntil(self.clients.claim())
})

self.addEventListener('message', (event) => {
  const data = event.data ?? {}
  const port = event.ports[0]
  if (data.type !== 'download' || !port) return
  let url
  try {
    url = new URL(data.url, self.location.href)
  } catch {
    port.postMessage({ type: 'error', status: 0, text: '下载地址无效' })
    return
  }
  // The session's headers go to the console's own server only.
  if (url.origin !== self.location.origin) {
    port.postMessage({ type: 'error', status: 0, text: '下载地址无效' })
    return
  }
  const id = crypto.randomUUID()
  tickets.set(id, {
    url: url.href,
    headers: data.headers ?? {},
    filename: typeof data.filename === 'string' ? data.filename : '',
    port,
    expires: Date.now() + TICKET_MS,
  })
  setTimeout(() => tickets.delete(id), TICKET_MS)
  port.postMessage({ type: 'ticket', id })
})

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url)
  if (url.origin !== self.location.origin || !url.pathname.startsWith(PREFIX)) return
  const id = url.pathname.slice(PREFIX.length)
  const ticket = tickets.get(id)
  tickets.delete(id)
  if (!ticket || ticket.expires < Date.now()) {
    event.respondWith(new Response(null, { status: 204 }))
    return
  }
  event.respondWith(answer(ticket))
})

/** Fetches the ticket's URL and answers its body as an attachment, or 204 on a failure. */
async function answer(ticket) {
  const { port } = ticket
  port.postMessage({ type: 'begin' })
  let res
  try {
    res = await fetch(ticket.url, { headers: ticket.headers, cache: 'no-store', credentials: 'same-origin' })
  } catch {
    port.postMessage({ type: 'error', status: 0, text: '' })
    return new Response(null, { status: 204 })
  }
  if (!res.ok || !res.body) {
    const text = await res.text().catch(() => '')
    port.postMessage({ type: 'error', status: res.status, text })
    return new Response(null, { status: 204 })
  }

  // A body the browser decoded on the way no longer has the length the server gave.
  const encoded = Boolean(res.headers.get('Content-Encoding'))
  const total = encoded ? 0 : Number(res.headers.get('Content-Length')) || 0
  let loaded = 0
  let shownAt = 0
  let settled = false
  const stop = new AbortController()
  port.onmessage = (e) => {
    if (e.data?.type === 'abort') stop.abort()
  }
  const counter = new TransformStream(
    {
      transform(chunk, controller) {
        controller.enqueue(chunk)
        loaded += chunk.byteLength
        const now = Date.now()
        if (now - shownAt >= PROGRESS_MS) {
          shownAt = now
          port.postMessage({ type: 'progress', loaded, total })
        }
      },
      flush() {
        settled = true
        port.postMessage({ type: 'done', loaded, total })
      },
    },
    undefined,
    // Room for a few pieces ahead of the disk, so that the network is not kept waiting.
    { highWaterMark: 4 * 1024 * 1024, size: (chunk) => chunk.byteLength },
  )
  res.body.pipeTo(counter.writable, { signal: stop.signal }).catch(() => {
    if (settled) return
    settled = true
    port.postMessage({ type: 'error', status: 0, text: stop.signal.aborted ? '下载已取消' : '' })
  })

  const headers = new Headers({
    'Content-Disposition': disposition(ticket.filename || serverName(res) || 'download'),
    'Content-Type': res.headers.get('Content-Type') || 'application/octet-stream',
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
  })
  if (total) headers.set('Content-Length', String(total))
  return new Response(counter.readable, { status: 200, headers })
}

/** The file name of the server's Content-Disposition ("" when none). */
function serverName(res) {
  const header = res.headers.get('Content-Disposition') ?? ''
  const star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(header)
  if (star) {
    try {
      return decodeURIComponent(star[1].trim())
    } catch {
      // fall through to the plain name
    }
  }
  const plain = /filename\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;]+))/i.exec(header)
  if (!plain) return ''
  const name = (plain[1] ?? plain[2]).replace(/\\(.)/g, '$1').trim()
  // Headers reach a worker as one character per byte: a UTF-8 name comes back whole.
  if (/^[\x00-\xff]*$/.test(name) && /[\x80-\xff]/.test(name)) {
    try {
      const bytes = Uint8Array.from(name, (ch) => ch.charCodeAt(0))
      return new TextDecoder('utf-8', { fatal: true }).decode(bytes)
    } catch {
      // not UTF-8: keep the name as it came
    }
  }
  return name
}

/** An attachment's Content-Disposition: an ASCII stand-in, and the name itself (RFC 5987). */
function disposition(name) {
  const clean = name.replace(/[\x00-\x1f\x7f/\\]/g, '_')
  const fallback = clean.replace(/[^\x20-\x7e]|"/g, '_')
  const encoded = encodeURIComponent(clean).replace(
    /['()*]/g,
    (ch) => `%${ch.charCodeAt(0).toString(16).toUpperCase()}`,
  )
  return `attachment; filename="${fallback}"; filename*=UTF-8''${encoded}`
}
