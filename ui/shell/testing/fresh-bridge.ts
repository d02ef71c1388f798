// New instances of every module for one test (module state starts over), over a clean
// fake bridge. The test file must mock the bridge:
//   vi.mock('@/shell/bridge', () => import('@/shell/testing/fake-bridge'))
import { vi } from 'vitest'
import type * as FakeBridge from './fake-bridge'

export async function freshBridge(): Promise<typeof FakeBridge> {
  vi.resetModules()
  const bridge = (await import('@/shell/bridge')) as unknown as typeof FakeBridge
  bridge.resetBridge()
  return bridge
}
