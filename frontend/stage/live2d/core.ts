// The moc3 runtime as this layer sees it: the global object that the runtime
// script defines (see live2d-core/wasm/facade.js), typed to the parts we use.

export interface CoreMoc {
  _release?(): void;
}

export interface CoreModel {
  readonly canvasinfo: {
    CanvasWidth: number;
    CanvasHeight: number;
    CanvasOriginX: number;
    CanvasOriginY: number;
    PixelsPerUnit: number;
  };
  readonly parameters: {
    count: number;
    ids: string[];
    minimumValues: Float32Array;
    maximumValues: Float32Array;
    defaultValues: Float32Array;
    values: Float32Array;
    repeats?: Uint8Array;
  };
  readonly parts: { count: number; ids: string[]; opacities: Float32Array; parentIndices: Int32Array };
  readonly drawables: {
    count: number;
    ids: string[];
    constantFlags: Uint8Array;
    textureIndices: Int32Array;
    maskCounts: Int32Array;
    masks: Int32Array[];
    vertexCounts: Int32Array;
    indexCounts: Int32Array;
    indices: Uint16Array[];
    vertexUvs: Float32Array[];
    readonly dynamicFlags: Uint8Array;
    readonly renderOrders: Int32Array;
    readonly opacities: Float32Array;
    readonly multiplyColors: Float32Array;
    readonly screenColors: Float32Array;
    readonly vertexPositions: Float32Array[];
    resetDynamicFlags(): void;
  };
  update(): void;
  release(): void;
}

/** A region of the painter's picture that changed, as straight-alpha RGBA rows (valid until the next call). */
export interface PaintedRegion {
  x: number;
  y: number;
  width: number;
  height: number;
  rows: Uint8ClampedArray<ArrayBuffer>;
}

/** The runtime's software painter: draws a model into a picture it keeps between frames. */
export interface CorePainter {
  resize(width: number, height: number): void;
  /** Picture pixels a drawable may move before it is drawn at its new place (0: every movement). */
  setStep(pixels: number): void;
  setTextures(textures: ReadonlyArray<{ width: number; height: number; data: Uint8ClampedArray }>): void;
  /** transform: model units to picture pixels as [a, b, c, d, tx, ty]; the regions that changed. */
  draw(model: CoreModel, transform: readonly number[], opacity: number): PaintedRegion[];
  clear(): PaintedRegion[];
  pixelsShaded(): number;
  release(): void;
}

export interface CoreGlobal {
  Moc: { fromArrayBuffer(buffer: ArrayBuffer): CoreMoc | null };
  Model: { fromMoc(moc: CoreMoc): CoreModel | null };
  Painter?: new (width: number, height: number) => CorePainter;
}

/** Constant drawable flags. */
export const BLEND_ADDITIVE = 1 << 0;
export const BLEND_MULTIPLICATIVE = 1 << 1;
export const DOUBLE_SIDED = 1 << 2;
export const INVERTED_MASK = 1 << 3;

/** Dynamic drawable flags, set by each update. */
export const IS_VISIBLE = 1 << 0;
export const VERTEX_POSITIONS_CHANGED = 1 << 5;

export function coreGlobal(): CoreGlobal {
  const core = (globalThis as unknown as { Live2DCubismCore?: CoreGlobal }).Live2DCubismCore;
  if (!core) throw new Error("Live2D Cubism Core did not initialize.");
  return core;
}
