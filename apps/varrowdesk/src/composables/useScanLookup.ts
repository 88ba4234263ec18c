// One code in, the item card's facts out: GET /scan, then the specimen's detail for the item's
// location (the scan answer carries none). Only the newest lookup's result is kept, so a slow
// answer to an earlier scan never replaces the card of a later one.
//
//   const { found, failure, busy, lookup } = useScanLookup()
//   await lookup('SP202405170012')
import { ref, shallowRef } from 'vue'
import { errorMessage } from '@/api/client'
import { scanCode, type ScanAnswer } from '@/api/scan'
import { getSpecimen, type SpecimenDetail, type SpecimenItem } from '@/api/specimen'

export interface ScannedItem {
  answer: ScanAnswer
  /** The specimen with its items; absent when its read failed (see detailError). */
  specimen?: SpecimenDetail
  item?: SpecimenItem
  /** The server's message when the specimen could not be read. */
  detailError?: string
}

export interface ScanFailure {
  code: string
  message: string
}

export function useScanLookup() {
  const found = shallowRef<ScannedItem | null>(null)
  const failure = shallowRef<ScanFailure | null>(null)
  const busy = ref(false)
  let seq = 0

  /** Looks `code` up; a blank code is not sent (the server would only refuse it). */
  async function lookup(code: string): Promise<ScannedItem | null> {
    const text = code.trim()
    if (!text) return null
    const mine = ++seq
    busy.value = true
    failure.value = null
    try {
      const answer = await scanCode(text)
      let result: ScannedItem = { answer }
      try {
        const specimen = await getSpecimen(answer.specimen_id)
        result = { answer, specimen, item: specimen.items.find((i) => i.id === answer.item_id) }
      } catch (e) {
        result = { answer, detailError: errorMessage(e) }
      }
      if (mine === seq) found.value = result
      return result
    } catch (e) {
      if (mine === seq) {
        found.value = null
        failure.value = { code: text, message: errorMessage(e) }
      }
      return null
    } finally {
      if (mine === seq) busy.value = false
    }
  }

  function clear() {
    seq++
    found.value = null
    failure.value = null
    busy.value = false
  }

  return { found, failure, busy, lookup, clear }
}
