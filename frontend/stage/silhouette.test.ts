import { describe, expect, it } from "vitest";
import { silhouetteRects, type SilhouetteModel } from "./silhouette";

// A 100 x 100 pixel canvas with its origin at its centre, 50 pixels per model unit.
function model(drawables: Array<{ box: [number, number, number, number]; opacity?: number }>): SilhouetteModel {
  return {
    canvasinfo: { CanvasWidth: 100, CanvasHeight: 100, CanvasOriginX: 50, CanvasOriginY: 50, PixelsPerUnit: 50 },
    drawables: {
      count: drawables.length,
      vertexPositions: drawables.map(({ box: [x0, y0, x1, y1] }) => new Float32Array([x0, y0, x1, y0, x1, y1, x0, y1])),
      opacities: new Float32Array(drawables.map((d) => d.opacity ?? 1)),
    },
  };
}

const canvas = { x: 0, y: 0, width: 100, height: 100 };

describe("model silhouette", () => {
  it.each<[string, SilhouetteModel, { x: number; y: number; width: number; height: number }, number, unknown[]]>([
    ["nothing visible: no rectangle", model([{ box: [-1, -1, 1, 1], opacity: 0 }]), canvas, 25, []],
    // Model y grows upwards: the box in the upper-right quarter lands at the top right of the canvas.
    ["one drawable in the upper-right quarter", model([{ box: [0.1, 0.1, 0.9, 0.9] }]), canvas, 25,
      [{ x: 50, y: 0, width: 50, height: 25 }, { x: 50, y: 25, width: 50, height: 25 }]],
    ["two drawables in one row merge into one run", model([{ box: [-0.9, 0.6, -0.1, 0.9] }, { box: [0.1, 0.6, 0.9, 0.9] }]),
      canvas, 50, [{ x: 0, y: 0, width: 100, height: 50 }]],
    ["the canvas drawn at half size and moved", model([{ box: [0.1, 0.1, 0.9, 0.9] }]),
      { x: 10, y: 20, width: 50, height: 50 }, 25, [{ x: 35, y: 20, width: 25, height: 25 }]],
  ])("%s", (_name, m, where, cell, expected) => {
    expect(silhouetteRects(m, where, cell)).toEqual(expected);
  });

  it("leaves the corners of a figure standing in the middle open", () => {
    const rects = silhouetteRects(model([{ box: [-0.3, -0.9, 0.3, 0.9] }]), canvas, 10);
    const covers = (x: number, y: number) => rects.some((r) => x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
    expect(covers(50, 50)).toBe(true);
    expect(covers(2, 2)).toBe(false);
    expect(covers(97, 97)).toBe(false);
  });
});
