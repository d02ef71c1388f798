// Frame-wide state that features outside the frame set: the agreement gate marks
// itself open here, and the frame keeps its content inert meanwhile.
import { reactive } from 'vue'

export const frameState = reactive({ gateOpen: false })
