import { createApp } from 'vue'
import { createPinia } from 'pinia'
import 'element-plus/theme-chalk/base.css'
import 'element-plus/es/components/message/style/css'
import 'element-plus/es/components/message-box/style/css'
import './styles/base.css'
import App from './App.vue'
import { api } from './api/client'
import { registerDownloadWorker } from './api/streamDownload'
import { createAppRouter } from './router'
import { useSession } from './stores/session'

const app = createApp(App)
app.use(createPinia())
const router = createAppRouter()
app.use(router)

const session = useSession()
api.configure({
  token: () => session.token,
  labId: () => session.labHeader,
  // The server refused the session (signed in elsewhere, signed out, account disabled or
  // deleted): say so once and forget it; App.vue then returns to sign-in.
  onSessionEnd: (err) => {
    if (!session.signedIn) return
    session.clear()
    // The message component loads on first use, outside the sign-in page's download.
    void import('element-plus/es/components/message/index.mjs').then(({ ElMessage }) =>
      ElMessage({ type: 'warning', message: `${err.message}，请重新登录`, grouping: true }),
    )
  },
})

app.mount('#app')

// The download worker is registered once the page has loaded and gone idle, so it never
// holds up the first paint; a download before then registers it itself.
function whenIdle() {
  if ('requestIdleCallback' in window) window.requestIdleCallback(registerDownloadWorker, { timeout: 2000 })
  else setTimeout(registerDownloadWorker, 200)
}
if (document.readyState === 'complete') whenIdle()
else window.addEventListener('load', whenIdle, { once: true })
