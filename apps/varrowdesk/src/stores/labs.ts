// The labs (GET /labs) as the header's lab switcher shows them: read when the frame opens and
// read again by the labs page after it created or renamed one, so the switcher follows without
// a reload.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { listLabs, type Lab } from '@/api/system'

export const useLabStore = defineStore('labs', () => {
  const items = ref<Lab[]>([])

  /** Reads the labs; a failed read keeps the list shown. */
  async function reload(): Promise<void> {
    try {
      items.value = (await listLabs()).items
    } catch {
      // the switcher keeps what it had; the page that asked shows its own error
    }
  }

  return { items, reload }
})
