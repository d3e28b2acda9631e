import { describe, expect, it } from "vitest";
import { Physics, normalise } from "./physics";
import { testStore } from "./test-store";

const pendulum = {
  Meta: { EffectiveForces: { Gravity: { X: 0, Y: -1 }, Wind: { X: 0, Y: 0 } } },
  PhysicsSettings: [
    {
      Input: [{ Source: { Target: "Parameter", Id: "In" }, Weight: 100, Type: "X", Reflect: false }],
      Output: [{ Destination: { Target: "Parameter", Id: "Out" }, VertexIndex: 1, Scale: 10, Weight: 100, Type: "Angle", Reflect: false }],
      Vertices: [
        { Position: { X: 0, Y: 0 }, Mobility: 1, Delay: 1, Acceleration: 1, Radius: 0 },
        { Position: { X: 0, Y: 10 }, Mobility: 0.95, Delay: 0.9, Acceleration: 1.5, Radius: 10 },
      ],
      Normalization: { Position: { Minimum: -10, Default: 0, Maximum: 10 }, Angle: { Minimum: -10, Default: 0, Maximum: 10 } },
    },
  ],
};

/** Swings the pendulum by a step of the input at time 0 and samples the output every 50 ms for 2 s. */
function swing(fps: number): number[] {
  const store = testStore([{ id: "In" }, { id: "Out", min: -30, max: 30 }]);
  const physics = new Physics(pendulum, store);
  store.setById("In", 20);
  const out: number[] = [];
  let t = 0;
  let next = 0.05;
  while (t < 2) {
    physics.update(1 / fps);
    t += 1 / fps;
    if (t >= next - 1e-9) {
      out.push(store.get(1));
      next += 0.05;
    }
  }
  return out;
}

describe("physics", () => {
  it.each([
    // [value, parameter range, normalised range, reflect, result]
    [0, [-30, 30], [-10, 0, 10], true, 0],
    [30, [-30, 30], [-10, 0, 10], true, 10],
    [15, [-30, 30], [-10, 0, 10], true, 5],
    [-15, [-30, 30], [-10, 0, 10], true, -5],
    [15, [-30, 30], [-10, 0, 10], false, -5],
    [99, [-30, 30], [-10, 0, 10], true, 10],
    [0.75, [0, 1], [-10, 0, 10], true, 5],
  ] as Array<[number, [number, number], [number, number, number], boolean, number]>)(
    "normalises %d of %j onto %j (reflect %s) as %d",
    (value, [min, max], [nMin, nDef, nMax], reflect, result) => {
      expect(normalise(value, min, max, { min: nMin, max: nMax, def: nDef }, reflect)).toBeCloseTo(result, 6);
    },
  );

  it("swings and settles back after a step of its input", () => {
    const out = swing(60);
    expect(Math.max(...out.map(Math.abs))).toBeGreaterThan(1);
    // It has nearly settled after 2 s.
    expect(Math.abs(out[out.length - 1])).toBeLessThan(Math.max(...out.map(Math.abs)) / 4);
  });

  it("gives the same swing at 30, 60 and 144 frames per second", () => {
    const reference = swing(60);
    for (const fps of [30, 144]) {
      const other = swing(fps);
      const range = 60;
      // Sampled at slightly different times, a frame's worth at most apart.
      other.forEach((v, i) => expect(Math.abs(v - reference[i]) / range).toBeLessThan(0.02));
    }
  });

  it("leaves outputs alone whose parameters the model lacks and skips broken settings", () => {
    const store = testStore([{ id: "In" }]);
    const physics = new Physics({ PhysicsSettings: [pendulum.PhysicsSettings[0], { Input: [], Output: [], Vertices: [] }] }, store);
    store.setById("In", 20);
    expect(() => physics.update(1)).not.toThrow();
    expect(store.get(0)).toBe(20);
  });
});
