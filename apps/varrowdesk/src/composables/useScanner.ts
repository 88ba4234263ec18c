// A barcode scanner is a keyboard that types a whole code within a few milliseconds and ends
// it with Enter. useScanner hears such bursts wherever the focus is (outside text fields, which
// take the keys themselves) and hands the code to the page:
//
//   useScanner((code) => addToOrder(code))
//
// Only the newest mounted user hears a burst, so a desk page that scans into its own list takes
// codes from the header's scan box while it is shown, and gives them back when it goes.
import { onScopeDispose } from 'vue'

export interface ScanBufferOptions {
  /** Longest pause between two keys of one burst, in ms; a longer one starts a new burst. */
  maxGapMs?: number
  /** Shortest code taken from a burst. */
  minLength?: number
}

export const SCAN_MAX_GAP_MS = 50
export const SCAN_MIN_LENGTH = 4

/** The keystroke logic of a scanner burst, apart from the DOM (keys with their times). */
export function createScanBuffer(options: ScanBufferOptions = {}) {
  const maxGap = options.maxGapMs ?? SCAN_MAX_GAP_MS
  const minLength = options.minLength ?? SCAN_MIN_LENGTH
  let chars = ''
  let last = Number.NEGATIVE_INFINITY

  function reset() {
    chars = ''
    last = Number.NEGATIVE_INFINITY
  }

  /**
   * Feeds one key (KeyboardEvent.key) pressed at `at` ms; answers the code when the key is the
   * Enter (or Tab) that ends a fast enough burst of at least minLength characters, else null.
   */
  function key(name: string, at: number): string | null {
    if (name === 'Enter' || name === 'Tab') {
      const code = chars
      const burst = code.length >= minLength && at - last <= maxGap
      reset()
      return burst ? code : null
    }
    // Shift and the like come between the characters of a code and change nothing.
    if (name.length !== 1) return null
    if (at - last > maxGap) chars = ''
    chars += name
    last = at
    return null
  }

  return { key, reset }
}

/** True for an element that takes typed text itself (inputs, text areas, editable content). */
export function isEditable(target: EventTarget | null): boolean {
  if (typeof HTMLElement === 'undefined' || !(target instanceof HTMLElement)) return false
  if (target.isContentEditable) return true
  const tag = target.tagName
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true
  if (tag !== 'INPUT') return false
  const type = (target as HTMLInputElement).type
  return !['button', 'checkbox', 'radio', 'submit', 'reset', 'file', 'image', 'range', 'color'].includes(type)
}

type Handler = (code: string) => void

// One window listener for every user; the newest user's handler takes the burst.
const handlers: Handler[] = []
const buffer = createScanBuffer()

function onKeydown(e: KeyboardEvent) {
  if (e.ctrlKey || e.altKey || e.metaKey || e.isComposing) {
    buffer.reset()
    return
  }
  if (isEditable(e.target)) {
    buffer.reset()
    return
  }
  const code = buffer.key(e.key, e.timeStamp)
  if (code === null) return
  // The Enter belongs to the scanner: it must not also press a focused button.
  e.preventDefault()
  e.stopPropagation()
  handlers[handlers.length - 1]?.(code)
}

/** Calls `onScan` with each code a scanner types while the focus is outside text fields. */
export function useScanner(onScan: Handler) {
  if (typeof window === 'undefined') return
  if (!handlers.length) window.addEventListener('keydown', onKeydown, true)
  handlers.push(onScan)
  onScopeDispose(() => {
    const at = handlers.lastIndexOf(onScan)
    if (at >= 0) handlers.splice(at, 1)
    if (!handlers.length) {
      window.removeEventListener('keydown', onKeydown, true)
      buffer.reset()
    }
  })
}
