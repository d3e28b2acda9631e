import { describe, expect, it } from "vitest";
import { FADE_MAX_PX_PER_S, MotionMeter, type CoreModelLike } from "./motion-speed";

/** A runtime model of two drawables on a 1000 px canvas of 500 px per unit (2 units high). */
function fixture(): CoreModelLike & { positions: Float32Array[]; opacity: Float32Array } {
  const positions = [new Float32Array([0, 0, 1, 0, 1, 1]), new Float32Array([0, 0, 0.5, 0.5])];
  const opacity = new Float32Array([1, 1]);
  return {
    positions,
    opacity,
    canvasinfo: { CanvasHeight: 1000, PixelsPerUnit: 500 },
    drawables: { count: 2, vertexPositions: positions, opacities: opacity },
  };
}

// Drawn 500 stage px high: one unit is 250 stage px.
const HEIGHT = 500;

describe("motion meter", () => {
  it("reports 0 for the first look at a model", () => {
    expect(new MotionMeter().measure(fixture(), HEIGHT, 0)).toBe(0);
  });

  it.each([
    ["nothing moves", () => undefined, 0],
    ["a vertex moves 0.01 unit along x", (m: ReturnType<typeof fixture>) => (m.positions[0]![2] = 1.01), 2.5 * 10],
    ["a vertex moves 0.03 and 0.04 units", (m: ReturnType<typeof fixture>) => {
      m.positions[1]![2] = 0.53;
      m.positions[1]![3] = 0.54;
    }, 12.5 * 10],
    ["a drawable vanishes as it moves (a quick fade counts as moderate movement)", (m: ReturnType<typeof fixture>) => {
      m.opacity[0] = 0;
      m.positions[0]![2] = 1.01;
    }, FADE_MAX_PX_PER_S],
    ["a drawable moves fast as it fades", (m: ReturnType<typeof fixture>) => {
      m.opacity[0] = 0.5;
      m.positions[0]![2] = 1.2;
    }, 50 * 10],
    ["a drawable fades by a tenth", (m: ReturnType<typeof fixture>) => (m.opacity[1] = 0.9), 6 * 10],
  ])("%s in 100 ms", (_name, change, pxPerSecond) => {
    const meter = new MotionMeter();
    const model = fixture();
    meter.measure(model, HEIGHT, 1000);
    change(model);
    expect(meter.measure(model, HEIGHT, 1100)).toBeCloseTo(pxPerSecond, 2);
  });

  it("ignores a drawable that stays invisible while it moves", () => {
    const meter = new MotionMeter();
    const model = fixture();
    model.opacity[0] = 0;
    meter.measure(model, HEIGHT, 0);
    model.positions[0]![0] = 5;
    expect(meter.measure(model, HEIGHT, 100)).toBe(0);
  });

  it("starts over for another model and after a long gap", () => {
    const meter = new MotionMeter();
    const first = fixture();
    meter.measure(first, HEIGHT, 0);
    const second = fixture();
    second.positions[0]![0] = 3;
    expect(meter.measure(second, HEIGHT, 100)).toBe(0);
    second.positions[0]![0] = 4;
    expect(meter.measure(second, HEIGHT, 700)).toBe(0);
    second.positions[0]![0] = 4.01;
    expect(meter.measure(second, HEIGHT, 800)).toBeCloseTo(25, 1);
  });
});
