// Expressions, pose, eye blink, breath and the parameter store's blends.
import { describe, expect, it } from "vitest";
import { Breath, EyeBlink } from "./behaviours";
import { ExpressionMixer, parseExpression } from "./expression";
import { Pose } from "./pose";
import { testStore } from "./test-store";

describe("parameter blends", () => {
  it.each([
    // [operation, start, value, weight, result]
    ["set", 2, 10, 1, 10],
    ["set", 2, 10, 0.25, 4],
    ["add", 2, 10, 0.5, 7],
    ["multiply", 2, 3, 1, 6],
    ["multiply", 2, 3, 0.5, 4],
    ["set beyond the range is clamped", 0, 99, 1, 30],
  ] as Array<[string, number, number, number, number]>)("%s", (op, start, value, weight, result) => {
    const store = testStore([{ id: "A", value: start }]);
    if (op.startsWith("set")) store.set(0, value, weight);
    else if (op === "add") store.add(0, value, weight);
    else store.multiply(0, value, weight);
    expect(store.get(0)).toBeCloseTo(result, 5);
  });
});

describe("expressions", () => {
  const smile = parseExpression({
    FadeInTime: 0.5,
    FadeOutTime: 0.5,
    Parameters: [
      { Id: "Add", Value: 4, Blend: "Add" },
      { Id: "Mul", Value: 3, Blend: "Multiply" },
      { Id: "Over", Value: 8, Blend: "Overwrite" },
    ],
  });
  const params = () => testStore([{ id: "Add", value: 1 }, { id: "Mul", value: 2 }, { id: "Over", value: 1 }]);

  it("applies add, multiply and overwrite in full once faded in, and halfway at the middle of the fade", () => {
    const store = params();
    const mixer = new ExpressionMixer();
    mixer.set("smile", smile);
    mixer.update(store, 0.25);
    expect([store.get(0), store.get(1), store.get(2)].map((v) => +v.toFixed(4))).toEqual([3, 4, 4.5]);
    store.load();
    mixer.update(store, 0.5);
    expect([store.get(0), store.get(1), store.get(2)]).toEqual([5, 6, 8]);
  });

  it("a new expression fades the old one out while it fades in; adding keeps both", () => {
    const other = parseExpression({ FadeInTime: 0.5, FadeOutTime: 0.5, Parameters: [{ Id: "Add", Value: 10, Blend: "Add" }] });
    const store = params();
    const mixer = new ExpressionMixer();
    mixer.set("smile", smile);
    mixer.update(store, 1);
    mixer.set("other", other);
    expect(mixer.current).toBe("other");
    store.load();
    mixer.update(store, 1);
    expect(store.get(0)).toBeCloseTo(11, 5);
    mixer.add("smile", smile);
    store.load();
    mixer.update(store, 1);
    expect(store.get(0)).toBeCloseTo(15, 5);
  });

  it("reads defaults: missing fades are 1 s, an unknown blend adds", () => {
    const e = parseExpression({ Parameters: [{ Id: "A", Value: 1, Blend: "Strange" }, { Id: 3 }] });
    expect(e).toEqual({ fadeIn: 1, fadeOut: 1, parameters: [{ id: "A", value: 1, blend: "Add" }] });
  });
});

describe("pose", () => {
  const json = {
    FadeInTime: 0.5,
    Groups: [
      [
        { Id: "ArmA", Link: ["ArmALink"] },
        { Id: "ArmB", Link: [] },
      ],
    ],
  };

  it("shows the first part of a group at first, its links with it", () => {
    const store = testStore([], ["ArmA", "ArmB", "ArmALink"]);
    new Pose(json, store).update(0);
    expect(Array.from(store.partOpacities)).toEqual([1, 0, 1]);
  });

  it("fades the switched-on part in over the fade time while the other gives way", () => {
    const store = testStore([], ["ArmA", "ArmB", "ArmALink"]);
    const pose = new Pose(json, store);
    pose.update(0);
    store.setSwitch("ArmA", 0);
    store.setSwitch("ArmB", 1);
    const shown: number[] = [];
    for (let k = 0; k < 40; k++) {
      pose.update(1 / 60);
      shown.push(store.partOpacities[1]);
      // The two together never let much of the back through.
      expect((1 - store.partOpacities[0]) * (1 - store.partOpacities[1])).toBeLessThanOrEqual(0.15 + 1e-6);
    }
    expect(shown[14]).toBeCloseTo(0.5, 5);
    expect(shown[29]).toBe(1);
    expect(store.partOpacities[0]).toBe(0);
    expect(store.partOpacities[2]).toBe(0);
  });
});

describe("eye blink", () => {
  it("closes over 0.1 s, stays shut 0.05 s and opens over 0.15 s, starting at the drawn time", () => {
    const blink = new EyeBlink([], () => 0.25); // first blink after 0.25 × (2 × 4 − 1) = 1.75 s
    const at = (ms: number) => ms / 10 - 1; // sample index of a time at 100 samples per second
    const samples: number[] = [];
    for (let k = 1; k <= 250; k++) samples.push(blink.advance(1 / 100));
    expect(samples.slice(0, at(1750)).every((v) => v === 1)).toBe(true);
    expect(samples[at(1800)]).toBeCloseTo(0.5, 1);
    expect(samples.slice(at(1860), at(1900)).every((v) => v === 0)).toBe(true);
    expect(samples[at(1980)]).toBeCloseTo(0.5, 1);
    expect(samples.slice(at(2060)).every((v) => v === 1)).toBe(true);
  });

  it("writes the openness into its parameters", () => {
    const store = testStore([{ id: "EyeL", min: 0, max: 1, value: 1 }]);
    const blink = new EyeBlink([0], () => 0);
    blink.update(store, 0.01); // opens the blink
    blink.update(store, 0.05);
    expect(store.get(0)).toBeCloseTo(0.5, 5);
  });
});

describe("breath", () => {
  it("adds its waves at half weight to the parameters the model has", () => {
    const store = testStore([{ id: "ParamAngleX" }, { id: "ParamBreath", min: -1, max: 1 }]);
    const breath = new Breath(store);
    const t = 6.5345 / 4; // a quarter of the head's cycle: its sine is 1
    breath.update(store, t);
    expect(store.get(0)).toBeCloseTo(7.5, 4);
    expect(store.get(1)).toBeCloseTo(0.25 * Math.sin((2 * Math.PI * t) / 3.2345), 4);
  });
});
