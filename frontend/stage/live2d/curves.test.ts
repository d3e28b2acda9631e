import { describe, expect, it } from "vitest";
import { evaluateCurve, parseMotion } from "./curves";

function curveOf(segments: number[], restricted = true) {
  const motion = parseMotion({
    Meta: { Duration: 4, AreBeziersRestricted: restricted },
    Curves: [{ Target: "Parameter", Id: "P", Segments: segments }],
  });
  return (t: number) => evaluateCurve(motion.curves[0], t, motion.restrictedBeziers);
}

describe("motion curves", () => {
  it.each([
    // [segments, time, value]
    ["linear, middle", [0, 0, 0, 2, 10], 1, 5],
    ["linear, before the first point", [0, 3, 0, 2, 10], -1, 3],
    ["linear, after the last point", [0, 0, 0, 2, 10], 5, 10],
    ["second segment", [0, 0, 0, 1, 10, 0, 3, 30], 2, 20],
    ["stepped keeps the start value", [0, 1, 2, 2, 9], 1.99, 1],
    ["stepped reaches the end value at its end", [0, 1, 2, 2, 9, 0, 3, 9], 2.5, 9],
    ["inverse stepped takes the end value at once", [0, 1, 3, 2, 9], 0.01, 9],
    ["bezier, restricted: the time fraction is the curve parameter", [0, 0, 1, 1, 0, 1, 10, 2, 10], 1, 5],
  ] as Array<[string, number[], number, number]>)("%s", (_name, segments, t, value) => {
    expect(curveOf(segments)(t)).toBeCloseTo(value, 6);
  });

  it("bezier, unrestricted: the parameter solves the time polynomial, so uneven control times bend the timing", () => {
    // Control times crowded at the start: the curve reaches the middle value before the middle time.
    const unrestricted = curveOf([0, 0, 1, 0.1, 0, 0.2, 10, 2, 10], false);
    const restricted = curveOf([0, 0, 1, 0.1, 0, 0.2, 10, 2, 10], true);
    expect(restricted(1)).toBeCloseTo(5, 6);
    expect(unrestricted(1)).toBeGreaterThan(8);
    // With evenly spaced control times both readings agree.
    const even = [0, 0, 1, 2 / 3, 0, 4 / 3, 10, 2, 10];
    for (const t of [0.3, 1, 1.7]) expect(curveOf(even, false)(t)).toBeCloseTo(curveOf(even, true)(t), 5);
  });

  it("reads the meta data, per-curve fades and sorted events, and skips curves of unknown targets", () => {
    const m = parseMotion({
      Meta: { Duration: 3, Loop: true, FadeInTime: 0.25 },
      Curves: [
        { Target: "Parameter", Id: "A", FadeInTime: 0.5, Segments: [0, 1] },
        { Target: "ArtMesh", Id: "X", Segments: [0, 1] },
        { Target: "PartOpacity", Id: "Part", Segments: [0, 1] },
      ],
      UserData: [
        { Time: 2, Value: "late" },
        { Time: 1, Value: "early" },
      ],
    });
    expect(m).toMatchObject({ duration: 3, loop: true, fadeIn: 0.25, fadeOut: -1 });
    expect(m.curves.map((c) => [c.target, c.id, c.fadeIn])).toEqual([
      ["Parameter", "A", 0.5],
      ["PartOpacity", "Part", -1],
    ]);
    expect(m.events.map((e) => e.value)).toEqual(["early", "late"]);
  });

  it("rejects a segment list cut short", () => {
    expect(() => parseMotion({ Curves: [{ Target: "Parameter", Id: "A", Segments: [0, 0, 1, 1, 1] }] })).toThrow(/bad motion segment/);
  });
});
