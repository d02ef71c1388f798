// Another page (a newer tab, or the window) takes the data directory: this page writes
// what its stores hold and keeps what its views could not save yet (the image editor's
// edit, as a draft the next page opens), then lets go, and from then on shows that it is
// open elsewhere and what became of its work. A reload makes it the newest page again.
import { reactive, ref } from 'vue'
import { onDoorTaken, releaseDoor, type OtherDoor } from './bridge'
import { flushAllStores, keepGuardedWork, type KeptWork } from './close-flow'

export const doorTaken = ref(false)
export const handover = reactive<{ by: OtherDoor; writing: boolean; work: KeptWork }>({ by: 'tab', writing: false, work: 'none' })
let installed = false

export function installDoorHandover(): void {
  if (installed) return
  installed = true
  onDoorTaken((by) => {
    handover.by = by
    handover.writing = true
    doorTaken.value = true
    const flushed = flushAllStores()
    const kept = keepGuardedWork().then((work) => void (handover.work = work))
    // Let go only once everything is written: a call after that fails, and its edit with it.
    void Promise.allSettled([flushed, kept]).then(() => {
      handover.writing = false
      releaseDoor()
    })
  })
}
