// Rows of a long list mounted only while they are near the view. The rows share one
// height, taken from the first row mounted: measuring each row would rebuild the
// layout of every row (tens of thousands) each time a row comes into view. The list need not
// scroll by itself: it is laid out inside the nearest scrolling box above it (a page
// may scroll a heading, or two lists, together), and its distance from the top of that
// box is kept up to date. Rows that hold the focus or a drag stay mounted wherever they
// are, so that keyboard navigation and a drag survive scrolling them out of view.
import { computed, onBeforeUnmount, onMounted, ref, shallowRef, watch, type Ref } from 'vue'
import {
  defaultRangeExtractor,
  observeElementOffset,
  useVirtualizer,
  type Range,
  type Virtualizer,
  type VirtualItem,
} from '@tanstack/vue-virtual'
import { onShownAgain } from './shown-again'

export interface VirtualRowsOptions {
  /** The list element: its rows are positioned inside it. */
  list: Ref<HTMLElement | undefined>
  count: () => number
  /** The expected height of a row in px, until one is measured. */
  estimate: () => number
  /** Space between rows in px. */
  gap: () => number
  /** Rows kept mounted out of view. */
  pinned: () => readonly number[]
  /**
   * How far beyond each edge of the view rows stay mounted, in px (default 150): a
   * distance rather than a count, so that tall rows (a line of tiles) do not mount
   * screenfuls that nobody sees at each jump of the scroll bar.
   */
  overscan?: number
  /**
   * Where the list's inner width is kept. A caller whose count or estimate depends on the
   * width (columns) passes its own ref: both are called while the rows are set up, before
   * this function has returned anything to read.
   */
  width?: Ref<number>
  /**
   * The height of each row in px, for a list whose rows differ and whose caller sets
   * them (on each row's style): nothing is measured at mounting (neither a row nor the
   * list's box, width or place: each read would lay the page out once more), and the list
   * starts at the top of its box.
   */
  sizes?: () => readonly number[]
  /** The box that scrolls the list, when the caller has it; otherwise the nearest one that scrolls. */
  scroller?: Ref<HTMLElement | undefined>
}

/** The nearest ancestor that scrolls vertically. */
export function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY
    if (y === 'auto' || y === 'scroll' || y === 'overlay') return p
  }
  return null
}

/** The elements before `el` and before each of its ancestors up to `host`: what can push it down. */
function boxesAbove(el: Element, host: Element): Element[] {
  const boxes: Element[] = []
  for (let n: Element | null = el; n && n !== host; n = n.parentElement) {
    for (let s = n.previousElementSibling; s; s = s.previousElementSibling) boxes.push(s)
  }
  return boxes
}

type Rect = { width: number; height: number }

/**
 * With the sizes known, nothing asks for a layout: the first rows mounted are a window's
 * height of them from the top, and the box is handed to the virtualizer once the page has
 * been laid out with them (a size observer's first report), with its size. The
 * virtualizer writes and reads the box's scroll as it takes it, each of which lays the
 * page out at once when done earlier: the first layout of a whole page, done again when
 * the rows come in.
 */
function unmeasured(box: () => HTMLElement | null | undefined, host: { value: Element | null }) {
  let rect: Rect | undefined
  let report: ((r: Rect) => void) | undefined
  let observer: ResizeObserver | undefined
  return {
    options: {
      initialRect: { width: 0, height: typeof window === 'undefined' ? 0 : window.innerHeight },
      observeElementRect: (_instance: Virtualizer<Element, Element>, cb: (r: Rect) => void) => {
        report = cb
        if (rect) cb(rect)
        return () => (report = undefined)
      },
    },
    start(): void {
      const el = box()
      if (!el) return
      if (typeof ResizeObserver === 'undefined') {
        host.value = el
        return
      }
      observer = new ResizeObserver(() => {
        rect = { width: el.clientWidth, height: el.clientHeight }
        if (host.value !== el) host.value = el
        else report?.(rect)
      })
      observer.observe(el)
    },
    stop: () => observer?.disconnect(),
  }
}

export function useVirtualRows(o: VirtualRowsOptions) {
  const host = shallowRef<Element | null>(null)
  /** The list's top within the host's scrolled content. */
  const margin = ref(0)
  /** The list's inner width, for callers that lay out columns. */
  const width = o.width ?? ref(0)
  /** The height of a mounted row, 0 until measured. */
  const rowHeight = ref(0)
  const fixed = o.sizes ? unmeasured(() => o.scroller?.value ?? (o.list.value && scrollParent(o.list.value)), host) : undefined

  function measureMargin(): void {
    const el = o.list.value
    const h = host.value
    if (!el || !h) return
    const top = el.getBoundingClientRect().top - h.getBoundingClientRect().top - h.clientTop + h.scrollTop
    const rounded = Math.round(top)
    if (rounded !== margin.value) margin.value = rounded
  }

  const virtualizer = useVirtualizer(
    computed(() => {
      // Read here, not in the callbacks, so that a change of them renders anew.
      const pins = o.pinned()
      const sizes = o.sizes?.()
      const estimate = rowHeight.value || o.estimate()
      return {
        count: o.count(),
        getScrollElement: () => host.value,
        estimateSize: sizes ? (i: number) => sizes[i] ?? estimate : () => estimate,
        gap: o.gap(),
        overscan: Math.max(1, Math.ceil((o.overscan ?? 150) / (estimate + o.gap()))),
        scrollMargin: margin.value,
        // Off until the box is known: its offset is read then, as the box may already be
        // scrolled (a list mounted below another), and is left where it is. With the sizes
        // known, on from the start: the list starts at the top of its box.
        enabled: fixed !== undefined || host.value !== null,
        initialOffset: () => (fixed ? 0 : (host.value?.scrollTop ?? 0)),
        ...fixed?.options,
        rangeExtractor: (range: Range) => {
          const shown = defaultRangeExtractor(range)
          const extra = pins.filter((i) => i >= 0 && i < range.count && !shown.includes(i))
          return extra.length ? [...shown, ...extra].sort((a, b) => a - b) : shown
        },
        // Whatever above the list changed size, it is seen by the next scroll at the latest.
        observeElementOffset: (instance: Virtualizer<Element, Element>, cb: (offset: number, scrolling: boolean) => void) =>
          observeElementOffset(instance, (offset, scrolling) => {
            measureMargin()
            cb(offset, scrolling)
          }),
      }
    }),
  )

  // The virtualizer keeps the heights it has laid out until told: a row whose height changed
  // (a chat found broken) is placed anew.
  if (o.sizes) {
    watch(o.sizes, (now, before) => {
      if (now.length === before.length && now.some((h, i) => h !== before[i])) virtualizer.value.measure()
    })
  }

  const rows = computed<VirtualItem[]>(() => virtualizer.value.getVirtualItems())
  const totalSize = computed(() => virtualizer.value.getTotalSize())

  let observer: ResizeObserver | undefined
  function observeAbove(): void {
    const el = o.list.value
    const h = host.value
    if (!observer || !el || !h) return
    observer.disconnect()
    observer.observe(el)
    for (const box of boxesAbove(el, h)) observer.observe(box)
  }

  onMounted(() => {
    const el = o.list.value
    if (!el) return
    // With sizes given, the observer below reports the width and place after the page's own layout.
    if (!o.sizes) width.value = el.clientWidth
    if (typeof ResizeObserver !== 'undefined') {
      observer = new ResizeObserver(() => {
        width.value = el.clientWidth
        measureMargin()
      })
    }
    if (fixed) fixed.start()
    else {
      host.value = o.scroller?.value ?? scrollParent(el)
      measureMargin()
      observeAbove()
    }
  })
  // The boxes above the list are watched from when the box is known.
  if (fixed) watch(host, observeAbove, { flush: 'post' })
  onBeforeUnmount(() => {
    observer?.disconnect()
    fixed?.stop()
  })

  // Shown again, the box is put back where the rows drawn are.
  onShownAgain(() => {
    const h = host.value
    const offset = virtualizer.value.scrollOffset
    if (h && offset !== null && h.scrollTop !== offset) h.scrollTop = offset
  })

  /** After the caller's content changed: what lies above the list may have changed too. */
  function relayout(): void {
    measureMargin()
    observeAbove()
  }

  // One row gives the height of all. It is read when the page lays it out (a size observer
  // on the first row mounted), not by asking for a layout after each render: a jump of the
  // scroll bar would then lay out a screenful of new rows twice.
  function takeHeight(h: number): void {
    if (h > 0 && h !== rowHeight.value) {
      rowHeight.value = h
      // Laid out anew with it once the options take it (before the next render).
      virtualizer.value.measure()
    }
  }
  const rowObserver =
    typeof ResizeObserver === 'undefined' || o.sizes
      ? undefined
      : new ResizeObserver((entries) => takeHeight(Math.round((entries.at(-1)!.target as HTMLElement).offsetHeight)))
  let observedRow: Element | null = null
  watch(
    [rows, width],
    () => {
      if (o.sizes) return
      const first = o.list.value?.querySelector<HTMLElement>(':scope > [data-index]') ?? null
      if (!rowObserver) return takeHeight(first?.offsetHeight ?? 0)
      if (first === observedRow) return
      if (observedRow) rowObserver.unobserve(observedRow)
      observedRow = first
      if (first) rowObserver.observe(first)
    },
    { flush: 'post' },
  )
  onBeforeUnmount(() => rowObserver?.disconnect())

  /** The layout of the rows changed (their columns, their content): measure anew. */
  function remeasure(): void {
    rowHeight.value = 0
    virtualizer.value.measure()
    // The row observed may keep its size in the new layout: observed anew, it reports it.
    if (rowObserver && observedRow) {
      rowObserver.unobserve(observedRow)
      rowObserver.observe(observedRow)
    }
  }

  return { virtualizer, rows, totalSize, margin, width, remeasure, relayout, host }
}
