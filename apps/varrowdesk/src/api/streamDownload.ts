// Downloads that go to disk as they arrive, through the console's service worker
// (public/download-sw.js): the page hands the worker a one-time ticket with the request's
// headers over a MessagePort, opens the ticket's address in a hidden frame, and hears the
// progress and the end on the port. The token never appears in an address.
//
// A service worker needs a secure context (https, or localhost / 127.0.0.1): on plain http
// to a LAN address, or while no worker controls the page, downloadWorker() answers null and
// the client reads the file into a Blob instead.

import type { Progress } from './client'

const BASE = import.meta.env.BASE_URL
/** How long a fresh page waits for its worker to take control before the Blob way is used. */
const CONTROL_MS = 3000
/** How long the worker may take to answer a ticket, and to be asked for its address. */
const ANSWER_MS = 5000
/** The hidden frame stays a while after the end: the browser may still be writing. */
const FRAME_MS = 60_000

let registration: Promise<ServiceWorkerRegistration | null> | null = null

function streamingPossible(): boolean {
  return (
    typeof window !== 'undefined' &&
    window.isSecureContext === true &&
    typeof navigator !== 'undefined' &&
    'serviceWorker' in navigator
  )
}

/** Registers the download worker once (main.ts calls this when the page is idle). */
export function registerDownloadWorker(): void {
  if (registration || !streamingPossible()) return
  registration = navigator.serviceWorker
    .register(`${BASE}download-sw.js`, { scope: BASE })
    .catch(() => null)
}

function within<T>(promise: Promise<T>, ms: number): Promise<T | undefined> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(undefined), ms)
    promise.then(
      (v) => {
        clearTimeout(timer)
        resolve(v)
      },
      () => {
        clearTimeout(timer)
        resolve(undefined)
      },
    )
  })
}

/**
 * The worker that controls the page, or null when downloads cannot stream here. A download
 * right after a fresh load waits (briefly) for the worker to be registered and take control.
 */
export async function downloadWorker(): Promise<ServiceWorker | null> {
  if (!streamingPossible()) return null
  const container = navigator.serviceWorker
  if (container.controller) return container.controller
  registerDownloadWorker()
  if (!(await registration)) return null
  const controlled = new Promise<void>((resolve) =>
    container.addEventListener('controllerchange', () => resolve(), { once: true }),
  )
  await within(container.ready, CONTROL_MS)
  if (!container.controller) await within(controlled, CONTROL_MS)
  return container.controller
}

export interface Ticket {
  /** The API URL to fetch. */
  url: string
  headers: Record<string, string>
  /** The name to save under; "" takes the server's Content-Disposition name. */
  filename: string
}

export type StreamOutcome =
  /** The last byte was passed to the browser's download. */
  | { kind: 'saved'; loaded: number }
  /** The server refused (status and its body text), or status 0: no answer / broken off. */
  | { kind: 'failed'; status: number; text: string }
  /** The worker did not take the ticket: nothing was saved, another way may be tried. */
  | { kind: 'unavailable' }

const progressOf = (loaded: number, total: number): Progress => ({
  loaded,
  total,
  percent: total ? Math.round((loaded * 100) / total) : -1,
})

/** Streams ticket's file to disk through worker, reporting progress as the worker passes it on. */
export function streamToDisk(
  worker: ServiceWorker,
  ticket: Ticket,
  onProgress?: (p: Progress) => void,
  signal?: AbortSignal,
): Promise<StreamOutcome> {
  return new Promise((resolve, reject) => {
    const channel = new MessageChannel()
    const port = channel.port1
    let frame: HTMLIFrameElement | null = null
    let timer = setTimeout(() => finish({ kind: 'unavailable' }), ANSWER_MS)

    const onAbort = () => {
      port.postMessage({ type: 'abort' })
      end()
      reject(new DOMException('下载已取消', 'AbortError'))
    }
    // The frame of a saved file stays a while; any other goes at once (a frame the worker
    // did not answer would load the console itself).
    function end(saved = false) {
      clearTimeout(timer)
      port.onmessage = null
      port.close()
      signal?.removeEventListener('abort', onAbort)
      const f = frame
      if (f && saved) setTimeout(() => f.remove(), FRAME_MS)
      else f?.remove()
    }
    function finish(outcome: StreamOutcome) {
      end(outcome.kind === 'saved')
      resolve(outcome)
    }

    port.onmessage = (e: MessageEvent) => {
      const m = e.data ?? {}
      switch (m.type) {
        case 'ticket':
          clearTimeout(timer)
          timer = setTimeout(() => finish({ kind: 'unavailable' }), ANSWER_MS)
          frame = document.createElement('iframe')
          frame.hidden = true
          frame.src = `${BASE}__download/${encodeURIComponent(m.id)}`
          document.body.appendChild(frame)
          break
        case 'begin':
          clearTimeout(timer)
          break
        case 'progress':
          onProgress?.(progressOf(m.loaded, m.total))
          break
        case 'done':
          onProgress?.(progressOf(m.loaded, m.total || m.loaded))
          finish({ kind: 'saved', loaded: m.loaded })
          break
        case 'error':
          finish({ kind: 'failed', status: Number(m.status) || 0, text: String(m.text ?? '') })
          break
      }
    }
    if (signal?.aborted) {
      onAbort()
      return
    }
    signal?.addEventListener('abort', onAbort)
    worker.postMessage({ type: 'download', ...ticket }, [channel.port2])
  })
}
