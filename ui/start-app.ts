// Bootstrap, in this order: create the application, register the UI kit, mount (the
// developer-tool keys are blocked by the entry, main.ts). Start-up of the services
// happens in App once mounted.
import { createApp } from 'vue'
import './styles/fonts'
import './styles/theme.css'
import * as uiKit from './components/ui'
import App from './shell/App.vue'
import { systemPrefersDark } from './platform/appearance'
import { startMotionRules } from './shell/motion'
import { startCardShadows } from './styles/card-shadow'
import { registerUiKit } from './shell/ui-kit'
import { holdFrame } from './shell/boot-overlay'

startMotionRules()
// The system's scheme until appearance.json is read, so every token (not only
// the colours) matches from the first paint.
document.documentElement.classList.add(systemPrefersDark() ? 'dark' : 'light')
startCardShadows()
// Drawn only once the boot overlay goes, with the typeface's slices for its text loaded.
holdFrame()
const app = createApp(App)
registerUiKit(app, uiKit)
// Loaded by the entry after the first frame, normally once the document is parsed;
// a page that is still parsing mounts when it is done.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => app.mount('#app'), { once: true })
else app.mount('#app')
