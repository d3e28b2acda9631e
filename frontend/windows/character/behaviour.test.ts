import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setClock } from "../../core/clock";
import { talkDurationMs } from "../../core/companion-state";
import { idleDelayMs, nod, stopAnimations, sway } from "./behaviour";
import { createFakeModel, createFakeRenderer } from "../../../tests/support/fake-model";
import { runStageTick, stageState } from "../../stage/stage-state";

const states = vi.hoisted(() => [] as string[]);
vi.mock("../../core/companion-state", async (orig) => ({
  ...(await orig<typeof import("../../core/companion-state")>()),
  setCompanionState: (state: string) => states.push(state),
  isSleepTime: () => false,
}));

/** The stage's ticker at the full rate, as the renderer runs it while something moves. */
let stageTicker: ReturnType<typeof setInterval> | undefined;

beforeEach(() => {
  vi.useFakeTimers();
  states.length = 0;
  Object.assign(stageState, { renderer: null, model: null, modelBaseX: 0, modelBaseY: 0 });
  stageTicker = setInterval(() => runStageTick(performance.now()), 16);
});

afterEach(() => {
  stopAnimations();
  vi.useRealTimers();
  setClock(null);
});

describe("talking", () => {
  it.each([
    [0, 900],
    [10, 900],
    [20, 1800],
    [55, 4950],
    [56, 5000],
    [300, 5000],
  ])("a reply of %i characters talks for %i ms", (n, ms) => {
    expect(talkDurationMs("字".repeat(n))).toBe(ms);
  });

  it("counts UTF-16 code units", () => {
    expect(talkDurationMs("😀".repeat(10))).toBe(1800);
  });
});

describe("tween", () => {
  it("a sway started during a nod ends the nod without its reset", async () => {
    const model = createFakeModel("m");
    stageState.model = model;
    stageState.renderer = createFakeRenderer({ width: 480, height: 720, resolution: 1 });
    vi.spyOn(console, "log").mockImplementation(() => undefined);
    nod();
    await vi.advanceTimersByTimeAsync(300);
    const mid = model.parameters.get("ParamAngleY");
    sway(-0.12, -18, 760);
    await vi.advanceTimersByTimeAsync(380);
    expect(model.rotation).toBeLessThan(-0.1);
    expect(model.parameters.get("ParamAngleY")).toBe(mid);
    await vi.advanceTimersByTimeAsync(500);
    expect(model.rotation).toBe(0);
    expect(model.x).toBe(stageState.modelBaseX);
  });
});

describe("a nod on the stage's ticks", () => {
  it("sets the head for every update of the model while it lasts, at any tick rate, then lets go", async () => {
    clearInterval(stageTicker);
    const model = createFakeModel("m");
    stageState.model = model;
    vi.spyOn(console, "log").mockImplementation(() => undefined);
    nod();
    // A parameter set from outside holds for one update: each update takes it away.
    const seen: Array<number | undefined> = [];
    for (let t = 0; t < 900; t += 7) {
      await vi.advanceTimersByTimeAsync(7);
      seen.push(model.parameters.get("ParamAngleY"));
      model.parameters.delete("ParamAngleY");
      runStageTick(performance.now());
    }
    const during = seen.slice(1, Math.floor(760 / 7));
    expect(during.every((v) => typeof v === "number")).toBe(true);
    expect(Math.min(...(during as number[]))).toBeLessThan(-29);
    expect(seen.slice(-10)).toEqual(Array(10).fill(undefined));
  });
});

describe("a sway cut short", () => {
  function swayedModel() {
    const model = createFakeModel("m");
    stageState.model = model;
    stageState.renderer = createFakeRenderer({ width: 480, height: 720, resolution: 1 });
    stageState.modelBaseX = 50;
    stageState.fitFactor = 0.3312;
    vi.spyOn(console, "log").mockImplementation(() => undefined);
    sway(0.2, 30, 1000);
    return model;
  }

  it("by a nod stays where the sway left it and returns to its layout when the nod ends", async () => {
    const model = swayedModel();
    await vi.advanceTimersByTimeAsync(400);
    nod();
    const tilted = model.rotation;
    expect(tilted).toBeGreaterThan(0.1);
    await vi.advanceTimersByTimeAsync(700);
    expect(model.rotation).toBe(tilted);
    await vi.advanceTimersByTimeAsync(100);
    expect(model.rotation).toBe(0);
    expect(model.x).toBeCloseTo((480 - 331.2) / 2, 6);
    expect(model.parameters.get("ParamAngleY")).toBe(0);
  });

  it("by stopping the animations returns the model to its layout at once", async () => {
    const model = swayedModel();
    await vi.advanceTimersByTimeAsync(400);
    stopAnimations();
    expect(model.rotation).toBe(0);
    expect(model.x).toBeCloseTo((480 - 331.2) / 2, 6);
  });

  it("leaves a later nod alone once the sway has ended by itself", async () => {
    const model = swayedModel();
    await vi.advanceTimersByTimeAsync(1100);
    model.x = 7; // moved by something else after the sway's own end
    nod();
    await vi.advanceTimersByTimeAsync(800);
    expect(model.x).toBe(7);
  });
});

describe("idle loop timing", () => {
  it.each([
    [false, 0, 4500],
    [false, 0.999999, 8999.9955],
    [true, 0, 8500],
    [true, 0.5, 11250],
  ])("sleeping=%s r=%s waits %s ms", (sleeping, r, ms) => {
    expect(idleDelayMs(sleeping, r)).toBeCloseTo(ms, 3);
  });
});
