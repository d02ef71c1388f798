// Bootstrap, in this order: block the developer-tool keys, create the application,
// register the UI kit, mount. Start-up of the services happens in App once mounted.
import { createApp } from 'vue'
import './styles/fonts'
import './styles/theme.css'
import * as uiKit from './components/ui'
import App from './shell/App.vue'
import { systemPrefersDark } from './shell/appearance'
import { blockDevtoolsKeys } from './shell/devtools'
import { startMotionRules } from './shell/motion'
import { registerUiKit } from './shell/ui-kit'

blockDevtoolsKeys()
startMotionRules()
// The system's scheme until appearance.json is read, so every token (not only
// the colours) matches from the first paint.
document.documentElement.classList.add(systemPrefersDark() ? 'dark' : 'light')
const app = createApp(App)
registerUiKit(app, uiKit)
// The entry loads async (vite.config.ts): it may in principle run before #app is parsed.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => app.mount('#app'), { once: true })
else app.mount('#app')
