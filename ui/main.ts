// Bootstrap, in this order: block the developer-tool keys, create the application,
// register the UI kit, mount. Start-up of the services happens in App once mounted.
import { createApp } from 'vue'
import './styles/fonts'
import './styles/theme.css'
import * as uiKit from './components/ui'
import App from './shell/App.vue'
import { blockDevtoolsKeys } from './shell/devtools'
import { registerUiKit } from './shell/ui-kit'

blockDevtoolsKeys()
const app = createApp(App)
registerUiKit(app, uiKit)
app.mount('#app')
