// The save of a form or dialog: check what was typed, send it, and on a refusal show the
// server's words while the form keeps its input. While a save runs `busy` is true and a second
// press does nothing.
//
//   const { failure, busy, run } = useFormSubmit()
//   const save = () => run(() => (form.name.trim() ? { ...form } : '请填写名称'), async (body) => {
//     await createThing(body)
//     visible.value = false
//   })
import { ref } from 'vue'
import { errorMessage } from '@/api/client'

export function useFormSubmit() {
  /** What is wrong: the check's words or the server's; '' when nothing is. */
  const failure = ref('')
  const busy = ref(false)

  /**
   * `check` answers the words of what is wrong with the input, or the body to send; `send`
   * gets that body and does the rest of a successful save (closing, telling the page).
   */
  async function run<T extends object>(check: () => string | T, send: (body: T) => Promise<unknown>): Promise<void> {
    if (busy.value) return
    const checked = check()
    if (typeof checked === 'string') {
      failure.value = checked
      return
    }
    failure.value = ''
    busy.value = true
    try {
      await send(checked)
    } catch (e) {
      failure.value = errorMessage(e)
    } finally {
      busy.value = false
    }
  }

  return { failure, busy, run }
}
