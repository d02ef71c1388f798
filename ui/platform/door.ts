// Behind serve, a newer tab on the same app takes the door: this page writes what its
// stores hold, then lets go, and from then on shows that it is open elsewhere. A reload
// makes it the newest page again.
import { ref } from 'vue'
import { onDoorTaken, releaseDoor } from './bridge'
import { flushAllStores } from './close-flow'

export const doorTaken = ref(false)
let installed = false

export function installDoorHandover(): void {
  if (installed) return
  installed = true
  onDoorTaken(() => {
    doorTaken.value = true
    void flushAllStores().finally(releaseDoor)
  })
}
