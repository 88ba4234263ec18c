// Whether the signed-in user may apply for a loan, asked of the server once a session: a
// changed grant shows at the next sign-in, as the menu does. null until the answer is in.
import { ref, type Ref } from 'vue'
import { mayApply } from '@/api/borrow'
import { useSession } from '@/stores/session'

let probe: { token: string; answer: Promise<boolean> } | null = null

export function useMayApply(): Ref<boolean | null> {
  const session = useSession()
  const allowed = ref<boolean | null>(null)
  if (!probe || probe.token !== session.token) probe = { token: session.token, answer: mayApply() }
  void probe.answer.then((value) => (allowed.value = value))
  return allowed
}
