// The first field of a dialog, focused once the dialog has opened, unless a field already has
// the focus: someone (or a scanner) who started typing while it opened keeps their place.
//
//   const { field, focusField } = useOpeningFocus()
//   <el-dialog @opened="focusField"> <el-input ref="field" …/>
import { ref } from 'vue'

export function useOpeningFocus() {
  const field = ref<{ focus: () => void }>()
  function focusField() {
    const active = document.activeElement
    if (active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement) return
    field.value?.focus()
  }
  return { field, focusField }
}
