// How fast the model's picture changes: the fastest vertex of a visible
// drawable between two updates, in stage pixels per second. The frame-rate
// governor draws at full rate while this is high.

/** What the meter reads of a runtime model (the Cubism Core model object). */
export interface CoreModelLike {
  readonly canvasinfo: { CanvasHeight: number; PixelsPerUnit: number };
  readonly drawables: {
    readonly count: number;
    readonly vertexPositions: ArrayLike<Float32Array>;
    readonly opacities: Float32Array;
  };
}

/** A drawable that fades fully in this many seconds counts as moving this many stage pixels per second. */
const FADE_PX_PER_OPACITY = 60;
/**
 * A fade, however quick, counts as no faster than this: opacity steps at the lively rate
 * (see frame-rate.ts) look smooth, where a shape moving as fast would jump.
 */
export const FADE_MAX_PX_PER_S = 300;
/** Two updates further apart than this (a hidden window, a stall) tell nothing about speed. */
const MAX_GAP_MS = 500;
const VISIBLE = 0.01;

export class MotionMeter {
  private model: CoreModelLike | null = null;
  private positions = new Float32Array(0);
  private opacities = new Float32Array(0);
  private time = 0;

  /**
   * The fastest movement since the previous call, in stage pixels per second;
   * 0 for the first call on a model. `stageHeight` is the model's drawn height.
   */
  measure(model: CoreModelLike, stageHeight: number, now: number): number {
    const { drawables, canvasinfo } = model;
    const views = drawables.vertexPositions;
    const opacities = drawables.opacities;
    let total = 0;
    for (let d = 0; d < drawables.count; d++) total += (views[d] as Float32Array).length;
    const fresh = model !== this.model || total !== this.positions.length;
    const seconds = (now - this.time) / 1000;
    let fastestUnits = 0;
    let fastestFade = 0;
    if (fresh) {
      this.model = model;
      this.positions = new Float32Array(total);
      this.opacities = new Float32Array(drawables.count);
    }
    let at = 0;
    for (let d = 0; d < drawables.count; d++) {
      const view = views[d] as Float32Array;
      const opacity = opacities[d] as number;
      const before = this.opacities[d] as number;
      if (!fresh) fastestFade = Math.max(fastestFade, Math.abs(opacity - before));
      if (!fresh && (opacity > VISIBLE || before > VISIBLE)) {
        for (let i = 0; i < view.length; i += 2) {
          const dx = (view[i] as number) - (this.positions[at + i] as number);
          const dy = (view[i + 1] as number) - (this.positions[at + i + 1] as number);
          const moved = dx * dx + dy * dy;
          if (moved > fastestUnits) fastestUnits = moved;
        }
      }
      this.positions.set(view, at);
      this.opacities[d] = opacity;
      at += view.length;
    }
    this.time = now;
    if (fresh || seconds <= 0 || seconds * 1000 > MAX_GAP_MS) return 0;
    // Vertex positions are in model units; the canvas is CanvasHeight pixels of PixelsPerUnit each.
    const stagePxPerUnit = (canvasinfo.PixelsPerUnit * stageHeight) / canvasinfo.CanvasHeight;
    const px = Math.sqrt(fastestUnits) * stagePxPerUnit;
    return Math.max(px / seconds, Math.min(FADE_MAX_PX_PER_S, (fastestFade * FADE_PX_PER_OPACITY) / seconds));
  }
}
