import { describe, expect, it, vi } from "vitest";
import { MAX_TICK_MS, StageTicker, createWebGlStageRenderer, type TickerClock } from "./webgl-renderer";

/** What the display layer's renderer was asked to do, in order. */
const drawn = vi.hoisted(() => [] as string[]);
vi.mock("./live2d", () => ({
  Live2DRenderer: class {
    view = document.createElement("canvas");
    width: number;
    height: number;
    onRestored: (() => void) | null = null;
    constructor(o: { width: number; height: number }) {
      this.width = o.width;
      this.height = o.height;
    }
    render() {
      drawn.push("render");
    }
    resize(w: number, h: number) {
      this.width = w;
      this.height = h;
      drawn.push("resize");
    }
    release() {}
  },
}));

/** Display frames every 1000/60 ms and timers, on a clock the test moves. */
function fakeDisplay() {
  let now = 0;
  let nextId = 1;
  const frames = new Map<number, (now: number) => void>();
  const timers = new Map<number, { at: number; run: () => void }>();
  let wakeups = 0;
  let framesAsked = 0;
  const clock: TickerClock = {
    now: () => now,
    frame: (cb) => (framesAsked++, frames.set(nextId, cb), nextId++),
    cancelFrame: (h) => void frames.delete(h),
    timeout: (cb, ms) => (timers.set(nextId, { at: now + ms, run: cb }), nextId++),
    cancelTimeout: (h) => void timers.delete(h),
  };
  const FRAME = 1000 / 60;
  return {
    clock,
    get wakeups() {
      return wakeups;
    },
    /** Display frames the ticker has asked for so far. */
    get framesAsked() {
      return framesAsked;
    },
    /** Runs display frames and timers until `ms` have passed. */
    run(ms: number) {
      const end = now + ms;
      let nextFrame = Math.ceil((now + 1e-9) / FRAME) * FRAME;
      while (true) {
        const timer = [...timers.entries()].sort((a, b) => a[1].at - b[1].at)[0];
        const t = timer && timer[1].at < nextFrame ? timer[1].at : nextFrame;
        if (t > end) break;
        now = t;
        if (timer && timer[1].at === t) {
          timers.delete(timer[0]);
          wakeups++;
          timer[1].run();
          continue;
        }
        nextFrame += FRAME;
        const due = [...frames.entries()];
        frames.clear();
        if (due.length) wakeups++;
        for (const [, cb] of due) cb(now);
      }
      now = end;
    },
  };
}

describe("the stage's ticker", () => {
  it.each([
    // [cap, ticks in one second (about)]
    [60, 60],
    [30, 30],
    [20, 20],
    [4, 4],
  ])("at a cap of %d ticks about %d times a second, each advancing by the time since the last", (fps, expected) => {
    const display = fakeDisplay();
    const deltas: number[] = [];
    const ticker = new StageTicker((delta) => deltas.push(delta), display.clock);
    ticker.setMaxFps(fps);
    ticker.setRunning(true);
    display.run(1000);
    expect(Math.abs(deltas.length - expected)).toBeLessThanOrEqual(1);
    expect(deltas[0]).toBe(0);
    const advanced = deltas.reduce((a, b) => a + b, 0);
    expect(advanced).toBeGreaterThan(1000 - 2 * (1000 / fps) - 17);
    expect(advanced).toBeLessThanOrEqual(1000);
  });

  it("sleeps between ticks under a low cap instead of waking on every display frame", () => {
    const display = fakeDisplay();
    const ticker = new StageTicker(() => {}, display.clock);
    ticker.setMaxFps(4);
    ticker.setRunning(true);
    display.run(1000);
    // One timer and one display frame per tick, not 60 display frames a second.
    expect(display.wakeups).toBeLessThanOrEqual(12);
  });

  it.each([
    // [cap, display frames asked for in one second at most]
    [20, 1],
    [4, 1],
    [30, 61],
    [60, 61],
  ])("at a cap of %d it asks for at most %d display frames a second (the rest rate ticks from a timer)", (fps, most) => {
    const display = fakeDisplay();
    const ticker = new StageTicker(() => {}, display.clock);
    ticker.setMaxFps(fps);
    ticker.setRunning(true);
    display.run(1000);
    expect(display.framesAsked).toBeLessThanOrEqual(most);
    if (fps >= 30) expect(display.framesAsked).toBeGreaterThanOrEqual(fps - 1);
  });

  it("stops altogether and starts again without advancing by the time it was stopped", () => {
    const display = fakeDisplay();
    const deltas: number[] = [];
    const ticker = new StageTicker((delta) => deltas.push(delta), display.clock);
    ticker.setMaxFps(60);
    ticker.setRunning(true);
    display.run(100);
    ticker.setRunning(false);
    const before = deltas.length;
    display.run(5000);
    expect(deltas.length).toBe(before);
    ticker.setRunning(true);
    display.run(50);
    expect(deltas[before]).toBe(0);
    expect(Math.max(...deltas)).toBeLessThanOrEqual(MAX_TICK_MS);
  });

  it("a faster cap takes effect at once, not after the slow tick's sleep", () => {
    const display = fakeDisplay();
    const deltas: number[] = [];
    const ticker = new StageTicker((delta) => deltas.push(delta), display.clock);
    ticker.setMaxFps(4);
    ticker.setRunning(true);
    display.run(20);
    const before = deltas.length;
    ticker.setMaxFps(60);
    display.run(100);
    expect(deltas.length - before).toBeGreaterThanOrEqual(5);
  });
});

describe("the stage renderer after a resize", () => {
  it("draws on the next tick even while the rest-rate gate holds drawing back", () => {
    const display = fakeDisplay();
    const stage = createWebGlStageRenderer({ width: 480, height: 720, resolution: 1 }, display.clock);
    stage.setMaxFps(60);
    stage.setDrawGate(() => false); // at rest: the gate lets no frame through now
    display.run(100);
    drawn.length = 0;
    stage.resize(504, 756);
    display.run(1000 / 60 + 1);
    expect(drawn).toEqual(["resize", "render"]);
    display.run(200);
    expect(drawn).toEqual(["resize", "render"]); // then the gate decides again
    stage.setRunning(false);
  });
});
