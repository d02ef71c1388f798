import { beforeEach, describe, expect, it, vi } from 'vitest'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import { freshBridge } from '@/platform/testing/fresh-bridge'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

async function fresh() {
  const bridge = await freshBridge()
  return { bridge, viewer: await import('./viewer') }
}

let viewer: typeof import('./viewer')
let bridge: typeof FakeBridge
beforeEach(async () => {
  ;({ bridge, viewer } = await fresh())
})

describe('zoom and rotation', () => {
  it.each([
    [1, 1],
    [1.1, 1],
    [1.13, 1.25],
    [0.2, 0.5],
    [9, 4],
    [3.874, 3.75],
  ])('clampZoom(%f) is %f', (z, want) => {
    expect(viewer.clampZoom(z)).toBe(want)
  })

  it('steps by a quarter within 0.5 … 4', () => {
    let z = 1
    for (let i = 0; i < 5; i++) z = viewer.stepZoom(z, 1)
    expect(z).toBe(2.25)
    for (let i = 0; i < 20; i++) z = viewer.stepZoom(z, 1)
    expect([z, viewer.canZoomIn(z), viewer.canZoomOut(z)]).toEqual([4, false, true])
    for (let i = 0; i < 20; i++) z = viewer.stepZoom(z, -1)
    expect([z, viewer.canZoomIn(z), viewer.canZoomOut(z)]).toEqual([0.5, true, false])
    expect(viewer.stepRotation(viewer.stepRotation(0, -1), -1)).toBe(-180)
  })
})

describe('pan limits', () => {
  const g = { width: 400, height: 200, zoom: 2, rotation: 0, stageWidth: 848, stageHeight: 548 }
  // Room: 848 − 48 = 800 wide, 548 − 148 = 400 high.
  it.each([
    ['not zoomed: no pan', { zoom: 1 }, { x: 0, y: 0 }],
    ['zoom 1.001 counts as not zoomed', { zoom: 1.001 }, { x: 0, y: 0 }],
    ['zoom 2: 800 × 400 shown fits the room', {}, { x: 0, y: 0 }],
    ['zoom 4: 1600 × 800', { zoom: 4 }, { x: 400, y: 200 }],
    ['zoom 4 at 90°: width and height swap', { zoom: 4, rotation: 90 }, { x: 0, y: 600 }],
    ['zoom 4 at −270° is a quarter too', { zoom: 4, rotation: -270 }, { x: 0, y: 600 }],
    ['zoom 4 at 180° does not swap', { zoom: 4, rotation: 180 }, { x: 400, y: 200 }],
    ['a tiny stage leaves no room', { zoom: 2, stageWidth: 10, stageHeight: 100 }, { x: 400, y: 200 }],
  ])('%s', (_n, change, want) => {
    expect(viewer.panLimits({ ...g, ...change })).toEqual(want)
  })

  it.each([
    ['unturned: laid out already', { rotation: 0 }, 1],
    ['a half turn: laid out already', { rotation: 180 }, 1],
    ['a quarter turn: 200 high must fit 800, 400 wide must fit 400', { rotation: 90 }, 1],
    ['a quarter turn of a wide picture', { rotation: -90, width: 800, height: 300 }, 0.5],
    ['no size yet', { rotation: 90, width: 0 }, 1],
  ])('rotationFit: %s', (_n, change, want) => {
    expect(viewer.rotationFit({ ...g, ...change })).toBe(want)
  })

  it('clamps an offset to the limits, and to 0, 0 when zoomed back to 1', () => {
    expect(viewer.clampPan({ x: 999, y: -999 }, { ...g, zoom: 4 })).toEqual({ x: 400, y: -200 })
    expect(viewer.clampPan({ x: 120, y: -50 }, { ...g, zoom: 1 })).toEqual({ x: 0, y: 0 })
  })
})

describe('comparison', () => {
  const out1 = { src: '/__asset/o1', path: '/d/outputs/o1.png' }
  const out2 = { src: '/__asset/o2', path: '/d/outputs/o2.png' }
  const in1 = { src: 'data:image/png;base64,AA' }
  const in2 = { src: '/__asset/i2', path: '/d/refs/i2.png' }

  it.each([
    ['a produced image compares with the inputs', out1, [out1, out2], [in1, in2], 'input', [in1, in2]],
    ['matched by path despite another source text', { src: '/__asset/o2?v=1', path: ' /d/outputs/o2.png ' }, [out1, out2], [in1], 'input', [in1]],
    ['an input compares with the outputs', in2, [out1, out2], [in1, in2], 'output', [out1, out2]],
    ['another image compares with all outputs', { src: 'https://x/y.png' }, [out1], [], 'output', [out1]],
    ['a produced image without inputs has an empty set', out1, [out1], [], 'input', []],
  ])('%s', (_n, shown, compare, inputs, role, images) => {
    expect(viewer.compareSetOf(shown, compare, inputs)).toEqual({ role, images })
  })

  it.each([
    [{ path: '/a' }, { path: '/a', src: 'x' }, true],
    [{ path: '/a', src: 's' }, { path: '/b', src: 's' }, true],
    [{ path: '/a', src: 's' }, { path: '/b', src: 't' }, false],
    [{ path: ' ' }, { path: ' ' }, false],
    [{ src: '' }, { src: '' }, false],
  ])('sameImage(%o, %o) is %s', (a, b, want) => {
    expect(viewer.sameImage(a, b)).toBe(want)
  })

  it('loads the switch once, flips it at once and stores it only when it changed', async () => {
    const files = bridge.memoryStore({ 'appearance.json': { gridImageCompare: true, theme: 'dark' } })
    expect(await viewer.ensureCompareSetting()).toBe(true)
    await viewer.ensureCompareSetting()
    expect(bridge.callsOf('read_data_json')).toHaveLength(1)
    viewer.setCompareSetting(true)
    expect(bridge.callsOf('write_data_json')).toHaveLength(0)
    viewer.setCompareSetting(false)
    expect(viewer.compareSetting.value).toBe(false)
    await vi.waitFor(() => expect(bridge.callsOf('write_data_json')).toHaveLength(1))
    expect(files.get('appearance.json')).toMatchObject({ gridImageCompare: false, theme: 'dark' })
  })

  it('a failed load leaves comparing off', async () => {
    bridge.handle('read_data_json', () => {
      throw 'JSON 无法解析: x'
    })
    expect(await viewer.ensureCompareSetting()).toBe(false)
  })
})
