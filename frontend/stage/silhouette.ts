// The model's coarse silhouette: the boxes of its visible drawables, laid on a grid of cells
// and merged into one rectangle per run of covered cells in a row. Enough for hit shapes (the
// window's input shape) without reading pixels back from the GPU.
import type { CoreModel } from "./live2d/core";

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** What the silhouette reads of a runtime model (the Cubism Core model object). */
export interface SilhouetteModel {
  readonly canvasinfo: CoreModel["canvasinfo"];
  readonly drawables: Pick<CoreModel["drawables"], "count" | "vertexPositions" | "opacities">;
}

/** Drawables fainter than this are not part of the silhouette. */
const VISIBLE = 0.05;

/**
 * The silhouette in stage pixels. `canvas` is where the model's whole canvas is drawn on the
 * stage (the display object's bounds); `cell` the grid size in stage pixels.
 */
export function silhouetteRects(model: SilhouetteModel, canvas: Rect, cell: number): Rect[] {
  const info = model.canvasinfo;
  if (!(info.CanvasWidth > 0 && info.CanvasHeight > 0 && info.PixelsPerUnit > 0 && cell > 0)) return [];
  const sx = canvas.width / info.CanvasWidth;
  const sy = canvas.height / info.CanvasHeight;
  const columns = Math.max(1, Math.ceil(canvas.width / cell));
  const rows = Math.max(1, Math.ceil(canvas.height / cell));
  const covered = new Uint8Array(columns * rows);
  const { drawables } = model;
  for (let d = 0; d < drawables.count; d++) {
    if (!((drawables.opacities[d] as number) > VISIBLE)) continue;
    const v = drawables.vertexPositions[d] as Float32Array;
    if (v.length < 2) continue;
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (let i = 0; i + 1 < v.length; i += 2) {
      // Model units: y grows upwards from the origin; canvas pixels: y grows downwards.
      const px = (info.CanvasOriginX + (v[i] as number) * info.PixelsPerUnit) * sx;
      const py = (info.CanvasOriginY - (v[i + 1] as number) * info.PixelsPerUnit) * sy;
      if (px < x0) x0 = px;
      if (px > x1) x1 = px;
      if (py < y0) y0 = py;
      if (py > y1) y1 = py;
    }
    if (![x0, y0, x1, y1].every(Number.isFinite)) continue;
    const c0 = Math.max(0, Math.floor(x0 / cell));
    const c1 = Math.min(columns - 1, Math.floor(x1 / cell));
    const r0 = Math.max(0, Math.floor(y0 / cell));
    const r1 = Math.min(rows - 1, Math.floor(y1 / cell));
    for (let r = r0; r <= r1; r++) covered.fill(1, r * columns + c0, r * columns + c1 + 1);
  }
  const rects: Rect[] = [];
  for (let r = 0; r < rows; r++) {
    let c = 0;
    while (c < columns) {
      if (!covered[r * columns + c]) {
        c++;
        continue;
      }
      const start = c;
      while (c < columns && covered[r * columns + c]) c++;
      rects.push({ x: canvas.x + start * cell, y: canvas.y + r * cell, width: (c - start) * cell, height: cell });
    }
  }
  return rects;
}
