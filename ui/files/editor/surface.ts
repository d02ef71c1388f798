// The drawing surface of the image editor, on fabric: the picture as the fixed
// background, marks (pen strokes, rectangles, ellipses, arrows, texts) on top of it,
// the eraser of @erase2d that cuts marks only, and the export of a region at the
// picture's own scale. Coordinates are picture pixels; the view is zoomed to fit.
import {
  Canvas,
  Ellipse,
  FabricImage,
  Group,
  IText,
  Line,
  PencilBrush,
  Point,
  Rect,
  Triangle,
  config,
  type FabricObject,
  type TMat2D,
  type TPointerEventInfo,
} from 'fabric'
import { ClippingGroup, EraserBrush } from '@erase2d/fabric'
import type { CropRect } from './crop'
import type { EditorFormat } from './format'
import { SHAPE_TOOLS, arrowHeadSize, editorFontSize, editorStrokeWidth, eraserWidth, type EditorTool } from './options'

export const TEXT_FONT_FAMILY = '"Noto Sans SC Variable", "Noto Sans SC Variable Uncommon", "Noto Sans SC Variable Rare", "Noto Sans SC", sans-serif'

/** A drag shorter than this (screen pixels) adds no shape. */
export const MIN_SHAPE_DRAG = 4

const HEAD_HEIGHT = Math.sqrt(3) / 2

type MarkKind = 'pen' | 'rect' | 'circle' | 'arrow' | 'text'

interface MarkInfo {
  kind: MarkKind
  filled: boolean
}

export interface SurfaceStyle {
  color: string
  weight: number
  /** Rectangles and ellipses filled instead of outlined. */
  fill: boolean
}

export interface SurfaceEvents {
  /** Marks changed. */
  changed(): void
  selection(selected: boolean): void
  /** A text was placed and is being edited: the tool goes back to select. */
  textPlaced(): void
}

interface Press {
  start: Point
  screen: Point
  provisional?: FabricObject
}

function themeColor(name: string, fallback: string): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim()
  return v || fallback
}

export class MarkSurface {
  private readonly canvas: Canvas
  private readonly marks = new WeakMap<FabricObject, MarkInfo>()
  private readonly textSizes = new WeakMap<FabricObject, { width: number; height: number; text: string }>()
  private readonly pencil: PencilBrush
  private eraser?: EraserBrush
  private stopEraserEnd?: () => void
  private tool: EditorTool = 'select'
  private style: SurfaceStyle
  private press?: Press
  private readonly accent: string

  constructor(
    host: HTMLElement,
    picture: HTMLImageElement,
    readonly width: number,
    readonly height: number,
    style: SurfaceStyle,
    private readonly events: SurfaceEvents,
  ) {
    const el = document.createElement('canvas')
    host.appendChild(el)
    this.style = { ...style }
    this.accent = themeColor('--primary', '#007aff')
    this.canvas = new Canvas(el, {
      width: 1,
      height: 1,
      selection: false,
      preserveObjectStacking: true,
      uniformScaling: false,
      enableRetinaScaling: true,
      fireRightClick: false,
    })
    this.canvas.backgroundImage = new FabricImage(picture, {
      left: 0,
      top: 0,
      originX: 'left',
      originY: 'top',
      selectable: false,
      evented: false,
      erasable: false,
    })
    this.pencil = new PencilBrush(this.canvas)
    this.pencil.strokeLineCap = 'round'
    this.pencil.strokeLineJoin = 'round'
    this.canvas.on('mouse:down', (o) => this.onDown(o))
    this.canvas.on('mouse:move', (o) => this.onMove(o))
    this.canvas.on('mouse:up', (o) => this.onUp(o))
    this.canvas.on('path:created', ({ path }) => {
      if (this.tool !== 'pen') return
      path.set({ strokeLineCap: 'round', strokeLineJoin: 'round' })
      this.decorate(path, 'pen')
      this.events.changed()
    })
    this.canvas.on('object:modified', () => this.events.changed())
    this.canvas.on('selection:created', () => this.events.selection(true))
    this.canvas.on('selection:updated', () => this.events.selection(true))
    this.canvas.on('selection:cleared', () => this.events.selection(false))
    this.canvas.on('text:editing:entered', ({ target }) => {
      this.textSizes.set(target, { width: target.width, height: target.height, text: target.text })
    })
    this.canvas.on('text:changed', ({ target }) => this.textResized(target))
    this.canvas.on('text:editing:exited', ({ target }) => this.textDone(target))
    this.applyBrushes()
  }

  // ---------- view ----------

  /** Shows the picture at `scale` on a surface of the given size (CSS pixels). */
  fit(scale: number, surfaceWidth: number, surfaceHeight: number): void {
    this.canvas.setDimensions({ width: surfaceWidth, height: surfaceHeight })
    this.canvas.setViewportTransform([scale, 0, 0, scale, 0, 0])
    // The eraser's working canvas has the surface's size at the screen's pixel density.
    if (this.tool === 'erase') this.makeEraser()
    this.canvas.requestRenderAll()
  }

  setTool(tool: EditorTool): void {
    this.endTextEditing()
    this.cancelPress()
    this.tool = tool
    const c = this.canvas
    if (tool !== 'select') c.discardActiveObject()
    c.skipTargetFind = tool !== 'select'
    c.defaultCursor = tool === 'select' ? 'default' : 'crosshair'
    if (tool === 'pen') {
      c.freeDrawingBrush = this.pencil
    } else if (tool === 'erase') {
      this.makeEraser()
    }
    c.isDrawingMode = tool === 'pen' || tool === 'erase'
    this.applyBrushes()
    c.requestRenderAll()
  }

  /** The tool goes back to select while a new text stays in editing. */
  selectKeepingText(): void {
    this.tool = 'select'
    this.canvas.isDrawingMode = false
    this.canvas.skipTargetFind = false
    this.canvas.defaultCursor = 'default'
  }

  setStyle(style: SurfaceStyle): void {
    this.style = { ...style }
    this.applyBrushes()
  }

  private strokeWidth(weight = this.style.weight): number {
    return editorStrokeWidth(this.width, this.height, weight)
  }

  private applyBrushes(): void {
    this.pencil.color = this.style.color
    this.pencil.width = this.strokeWidth()
    if (this.eraser) this.eraser.width = eraserWidth(this.strokeWidth())
  }

  private makeEraser(): void {
    this.dropEraser()
    const eraser = new EraserBrush(this.canvas)
    eraser.width = eraserWidth(this.strokeWidth())
    // The brush names the marks its stroke touched; the picture is never among them.
    this.stopEraserEnd = eraser.on('end', (e) => {
      if (e.detail.targets.length > 0) this.events.changed()
    })
    this.eraser = eraser
    if (this.tool === 'erase') this.canvas.freeDrawingBrush = eraser
  }

  private dropEraser(): void {
    this.stopEraserEnd?.()
    this.stopEraserEnd = undefined
    this.eraser?.dispose()
    this.eraser = undefined
  }

  // ---------- marks ----------

  private decorate(obj: FabricObject, kind: MarkKind, filled = false): void {
    obj.set({
      erasable: true,
      lockRotation: true,
      transparentCorners: false,
      cornerStyle: 'circle',
      cornerColor: this.accent,
      cornerStrokeColor: '#ffffff',
      borderColor: this.accent,
      borderScaleFactor: 1.5,
      editingBorderColor: this.accent,
    })
    obj.setControlVisible('mtr', false)
    obj.setCoords()
    this.marks.set(obj, { kind, filled })
  }

  private shapeFrom(kind: 'rect' | 'circle' | 'arrow', a: Point, b: Point, shift: boolean): FabricObject {
    let dx = b.x - a.x
    let dy = b.y - a.y
    const sw = this.strokeWidth()
    const color = this.style.color
    if (kind === 'arrow') return arrowMark(a.x, a.y, b.x, b.y, color, sw, arrowHeadSize(sw))
    if (shift) {
      const side = Math.max(Math.abs(dx), Math.abs(dy))
      dx = (dx < 0 ? -1 : 1) * side
      dy = (dy < 0 ? -1 : 1) * side
    }
    const paint = this.style.fill
      ? { fill: color, stroke: null, strokeWidth: 0 }
      : { fill: 'transparent', stroke: color, strokeWidth: sw, strokeUniform: true }
    const centre = { left: a.x + dx / 2, top: a.y + dy / 2, originX: 'center', originY: 'center' } as const
    if (kind === 'rect') return new Rect({ ...centre, ...paint, width: Math.abs(dx), height: Math.abs(dy) })
    return new Ellipse({ ...centre, ...paint, rx: Math.abs(dx) / 2, ry: Math.abs(dy) / 2 })
  }

  private onDown(o: TPointerEventInfo): void {
    if (!SHAPE_TOOLS.includes(this.tool) && this.tool !== 'text') return
    if ('button' in o.e && o.e.button !== 0) return
    this.press = { start: o.scenePoint, screen: o.viewportPoint }
    if (this.tool === 'text') return
    this.showProvisional(o.scenePoint, o.e.shiftKey)
  }

  private showProvisional(to: Point, shift: boolean): void {
    const press = this.press
    if (!press) return
    if (press.provisional) this.canvas.remove(press.provisional)
    const shape = this.shapeFrom(this.tool as 'rect' | 'circle' | 'arrow', press.start, to, shift)
    shape.set({ selectable: false, evented: false })
    press.provisional = shape
    this.canvas.add(shape)
    this.canvas.requestRenderAll()
  }

  private onMove(o: TPointerEventInfo): void {
    if (!this.press || this.tool === 'text') return
    this.showProvisional(o.scenePoint, o.e.shiftKey)
  }

  private onUp(o: TPointerEventInfo): void {
    const press = this.press
    if (!press) return
    this.press = undefined
    if (this.tool === 'text') {
      this.placeText(press.start)
      return
    }
    if (press.provisional) this.canvas.remove(press.provisional)
    const moved = Math.hypot(o.viewportPoint.x - press.screen.x, o.viewportPoint.y - press.screen.y)
    if (moved >= MIN_SHAPE_DRAG) {
      const kind = this.tool as 'rect' | 'circle' | 'arrow'
      const shape = this.shapeFrom(kind, press.start, o.scenePoint, o.e.shiftKey)
      this.decorate(shape, kind, kind !== 'arrow' && this.style.fill)
      this.canvas.add(shape)
      this.events.changed()
    }
    this.canvas.requestRenderAll()
  }

  private cancelPress(): void {
    if (this.press?.provisional) this.canvas.remove(this.press.provisional)
    this.press = undefined
  }

  private placeText(at: Point): void {
    const text = new IText('', {
      left: at.x,
      top: at.y,
      originX: 'left',
      originY: 'top',
      fill: this.style.color,
      fontSize: editorFontSize(this.width, this.height, this.style.weight),
      fontFamily: TEXT_FONT_FAMILY,
      cursorColor: this.style.color,
    })
    this.decorate(text, 'text')
    this.canvas.add(text)
    this.selectKeepingText()
    this.events.textPlaced()
    this.canvas.setActiveObject(text)
    text.enterEditing()
    text.hiddenTextarea?.focus()
    // A new text counts as changed when its editing ends with something in it.
    this.textSizes.set(text, { width: text.width, height: text.height, text: '\u0000' })
    this.canvas.requestRenderAll()
  }

  /** Keeps the eraser's cut-outs where they were while a text grows or shrinks from its corner. */
  private textResized(text: IText): void {
    const before = this.textSizes.get(text)
    if (!before) return
    const dw = text.width - before.width
    const dh = text.height - before.height
    this.textSizes.set(text, { ...before, width: text.width, height: text.height })
    if (dw !== 0 || dh !== 0) this.fitClip(text, new Point(dw / 2, dh / 2))
  }

  private textDone(text: IText): void {
    const before = this.textSizes.get(text)
    this.textSizes.delete(text)
    if (text.text.trim() === '') {
      this.canvas.remove(text)
      this.canvas.requestRenderAll()
      return
    }
    if (!before || before.text !== text.text) this.events.changed()
  }

  isEditingText(): boolean {
    const active = this.canvas.getActiveObject()
    return active instanceof IText && active.isEditing
  }

  endTextEditing(): void {
    const active = this.canvas.getActiveObject()
    if (active instanceof IText && active.isEditing) {
      active.exitEditing()
      this.canvas.requestRenderAll()
    }
  }

  hasSelection(): boolean {
    return !!this.canvas.getActiveObject()
  }

  hasMarks(): boolean {
    return this.canvas.getObjects().length > 0
  }

  /** Removes the selected mark unless it is a text being edited; answers whether it did. */
  deleteSelected(): boolean {
    const active = this.canvas.getActiveObject()
    if (!active || this.isEditingText()) return false
    this.canvas.discardActiveObject()
    this.canvas.remove(active)
    this.canvas.requestRenderAll()
    return true
  }

  /** Removes every mark; answers whether there were any. */
  clear(): boolean {
    this.endTextEditing()
    const all = this.canvas.getObjects()
    if (all.length === 0) return false
    this.canvas.discardActiveObject()
    this.canvas.remove(...all)
    this.canvas.requestRenderAll()
    return true
  }

  /** Colours the selected mark; answers whether one was selected. */
  applyColor(color: string): boolean {
    const obj = this.canvas.getActiveObject()
    const info = obj && this.marks.get(obj)
    if (!obj || !info) return false
    if (info.kind === 'text' || info.filled) {
      obj.set({ fill: color })
      if (obj instanceof IText) obj.set({ cursorColor: color })
    } else if (info.kind === 'arrow' && obj instanceof Group) {
      const [line, head] = obj.getObjects()
      line.set({ stroke: color })
      head.set({ fill: color })
      obj.set({ dirty: true })
    } else {
      obj.set({ stroke: color })
    }
    this.canvas.requestRenderAll()
    return true
  }

  /** Gives the selected mark the sizes of a weight around its centre; answers whether one was selected. */
  applyWeight(weight: number): boolean {
    const obj = this.canvas.getActiveObject()
    const info = obj && this.marks.get(obj)
    if (!obj || !info) return false
    const centre = obj.getCenterPoint()
    const sw = this.strokeWidth(weight)
    if (info.kind === 'text') {
      obj.set({ fontSize: editorFontSize(this.width, this.height, weight) })
      if (obj instanceof IText) obj.initDimensions()
    } else if (info.kind === 'arrow' && obj instanceof Group) {
      const [line, head] = obj.getObjects()
      const side = arrowHeadSize(sw)
      line.set({ strokeWidth: sw })
      head.set({ width: side, height: side * HEAD_HEIGHT })
      obj.triggerLayout()
    } else if (!info.filled) {
      obj.set({ strokeWidth: sw })
    }
    obj.setPositionByOrigin(centre, 'center', 'center')
    obj.setCoords()
    if (obj instanceof IText && obj.isEditing) {
      const before = this.textSizes.get(obj)
      if (before) this.textSizes.set(obj, { ...before, width: obj.width, height: obj.height })
    }
    this.fitClip(obj)
    this.canvas.requestRenderAll()
    return true
  }

  /**
   * The eraser's cut-outs live in a clipping group of the mark's size: when the mark's
   * size changes the group follows, and `shift` moves the cut-outs against a moved centre.
   */
  private fitClip(obj: FabricObject, shift?: Point): void {
    const clip = obj.clipPath
    if (!(clip instanceof ClippingGroup)) return
    if (shift) {
      for (const cut of clip.getObjects()) {
        cut.set({ left: cut.left - shift.x, top: cut.top - shift.y })
        cut.setCoords()
      }
    }
    const stroke = obj.strokeWidth ?? 0
    const scaling = obj.strokeUniform ? obj.getObjectScaling() : new Point(1, 1)
    clip.set({ width: obj.width + stroke / scaling.x, height: obj.height + stroke / scaling.y, dirty: true })
    obj.set({ dirty: true })
  }

  // ---------- export ----------

  /** The region of the scene at the picture's own scale, as a data URL of the format. */
  exportRegion(rect: CropRect, format: EditorFormat): string {
    this.endTextEditing()
    const c = this.canvas
    const vpt = c.viewportTransform
    const background = c.backgroundColor
    const limits = { perfLimitSizeTotal: config.perfLimitSizeTotal, maxCacheSideLimit: config.maxCacheSideLimit }
    // A mark may be as large as the picture: its cache must not be scaled down for the export.
    const side = Math.max(this.width, this.height) * 2
    config.configure({
      perfLimitSizeTotal: Math.max(limits.perfLimitSizeTotal, side * side),
      maxCacheSideLimit: Math.max(limits.maxCacheSideLimit, side),
    })
    if (format.mime === 'image/jpeg') c.backgroundColor = '#FFFFFF'
    c.viewportTransform = [1, 0, 0, 1, 0, 0] as TMat2D
    try {
      const out = c.toCanvasElement(1, { left: rect.x, top: rect.y, width: rect.width, height: rect.height })
      try {
        return out.toDataURL(format.mime, format.quality)
      } finally {
        out.width = 0
        out.height = 0
      }
    } finally {
      c.viewportTransform = vpt
      c.backgroundColor = background
      c.calcViewportBoundaries()
      config.configure(limits)
      for (const obj of c.getObjects()) obj.set({ dirty: true })
      c.requestRenderAll()
    }
  }

  dispose(): void {
    this.cancelPress()
    this.dropEraser()
    void this.canvas.dispose().catch(() => {})
  }
}

/** A straight line with round ends and a filled head centred on its end, pointing along it. */
function arrowMark(x1: number, y1: number, x2: number, y2: number, color: string, strokeWidth: number, head: number): Group {
  const line = new Line([x1, y1, x2, y2], { stroke: color, strokeWidth, strokeLineCap: 'round' })
  const tip = new Triangle({
    left: x2,
    top: y2,
    originX: 'center',
    originY: 'center',
    width: head,
    height: head * HEAD_HEIGHT,
    fill: color,
    // A triangle points up at angle 0; fabric's angles turn clockwise.
    angle: (Math.atan2(x2 - x1, -(y2 - y1)) * 180) / Math.PI,
  })
  return new Group([line, tip])
}
