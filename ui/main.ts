// The entry is kept small on purpose. The application (its scripts and its main
// stylesheet) loads only after index.html's boot overlay has had its first frame, so
// the overlay shows while the bundle is fetched, evaluated and mounted beneath it.
import { blockDevtoolsKeys } from './shell/devtools'
import { afterFirstFrame } from './platform/first-frame'

blockDevtoolsKeys()
void afterFirstFrame().then(() => import('./start-app'))
