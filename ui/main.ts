import { createApp } from 'vue'
import App from './shell/App.vue'

createApp(App).mount('#app')
const boot = document.getElementById('boot')
if (boot) {
  boot.classList.add('leaving')
  setTimeout(() => boot.remove(), 260)
}
