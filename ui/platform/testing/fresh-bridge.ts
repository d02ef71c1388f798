// New instances of every module for one test (module state starts over), over a clean
// fake bridge. The test file must mock the bridge:
//   vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
import { vi } from 'vitest'
import type * as FakeBridge from './fake-bridge'

export async function freshBridge(): Promise<typeof FakeBridge> {
  vi.resetModules()
  const bridge = (await import('@/platform/bridge')) as unknown as typeof FakeBridge
  bridge.resetBridge()
  return bridge
}
