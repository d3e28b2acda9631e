import { describe, expect, it } from "vitest";
import {
  ACTIVE_FPS,
  DRAW_STEP_PX,
  FAST_PX_PER_S,
  FrameRateGovernor,
  LIVELY_FPS,
  LIVELY_PX_PER_S,
  REST_DRAW_FPS,
  REST_HOLD_PX,
  REST_STEP_PX,
  REST_TICK_FPS,
  SETTLE_MS,
} from "./frame-rate";

function target() {
  const applied: number[] = [];
  const running: boolean[] = [];
  return { applied, running, setMaxFps: (fps: number) => applied.push(fps), setRunning: (on: boolean) => running.push(on) };
}

function governed() {
  const clock = { now: 0 };
  const governor = new FrameRateGovernor(() => clock.now);
  const t = target();
  governor.attach(t);
  return { clock, governor, t };
}

/** Draws in `ms` of ticks at the governor's current tick rate, starting at the clock's time. */
function drawsOver(clock: { now: number }, governor: FrameRateGovernor, ms: number): number {
  let draws = 0;
  const end = clock.now + ms;
  while (clock.now < end - 1) {
    if (governor.shouldDraw(clock.now)) draws++;
    clock.now += 1000 / governor.desiredFps();
  }
  return draws;
}

describe("frame-rate governor", () => {
  it("ticks at the rest rate, rises for a raise and drops back on a later tick", () => {
    const { clock, governor, t } = governed();
    expect(t.applied).toEqual([REST_TICK_FPS]);
    governor.boost(1000);
    clock.now = 999;
    governor.shouldDraw();
    clock.now = 1000;
    governor.shouldDraw();
    expect(t.applied).toEqual([REST_TICK_FPS, ACTIVE_FPS, REST_TICK_FPS]);
  });

  it("holds back larger steps while the rate is full than at rest", () => {
    const { clock, governor } = governed();
    expect(governor.drawStep()).toBe(REST_HOLD_PX);
    governor.observeSpeed(FAST_PX_PER_S * 2); // a blink
    expect(governor.drawStep()).toBe(DRAW_STEP_PX);
    expect(DRAW_STEP_PX).toBeGreaterThan(REST_HOLD_PX);
    clock.now = SETTLE_MS;
    expect(governor.drawStep()).toBe(REST_HOLD_PX);
    governor.hold("talking", true);
    expect(governor.drawStep()).toBe(DRAW_STEP_PX);
  });

  it("keeps the full rate while any hold is set, whatever the raises", () => {
    const { clock, governor, t } = governed();
    governor.hold("talking", true);
    governor.hold("drag", true);
    governor.hold("talking", false);
    clock.now = 10_000;
    governor.shouldDraw();
    expect(governor.desiredFps()).toBe(ACTIVE_FPS);
    governor.hold("drag", false);
    expect(t.applied.at(-1)).toBe(REST_TICK_FPS);
  });

  it("stops ticking while hidden and starts again when shown", () => {
    const governor = new FrameRateGovernor(() => 0);
    const t = target();
    governor.setHidden(true);
    governor.attach(t);
    governor.setHidden(false);
    expect(t.running).toEqual([false, true]);
  });

  it("draws on every tick while active and at the rest draw rate otherwise", () => {
    const { clock, governor } = governed();
    expect(drawsOver(clock, governor, 1000)).toBe(REST_DRAW_FPS);
    governor.hold("tween", true);
    expect(drawsOver(clock, governor, 1000)).toBe(ACTIVE_FPS);
    governor.hold("tween", false);
    clock.now += 1000;
    expect(drawsOver(clock, governor, 2000)).toBe(2 * REST_DRAW_FPS);
  });

  it.each([
    [0, REST_TICK_FPS],
    [FAST_PX_PER_S * 0.9, REST_TICK_FPS],
    [FAST_PX_PER_S * 1.1, LIVELY_FPS],
    [LIVELY_PX_PER_S * 0.9, LIVELY_FPS],
    [LIVELY_PX_PER_S * 1.1, ACTIVE_FPS],
    [10_000, ACTIVE_FPS],
  ])("a model moving at %s px/s ticks at %s a second, drawing every tick above the rest rate", (speed, fps) => {
    const { clock, governor } = governed();
    governor.observeSpeed(speed);
    expect(governor.desiredFps()).toBe(fps);
    expect(governor.active()).toBe(fps !== REST_TICK_FPS);
    clock.now = SETTLE_MS;
    expect(governor.active()).toBe(false);
  });

  it("keeps the full rate of a raise through a blink at the lively rate", () => {
    const { clock, governor } = governed();
    governor.boost(500);
    governor.observeSpeed(FAST_PX_PER_S * 2);
    expect(governor.desiredFps()).toBe(ACTIVE_FPS);
    clock.now = 500;
    expect(governor.desiredFps()).toBe(REST_TICK_FPS);
    governor.observeSpeed(FAST_PX_PER_S * 2);
    expect(drawsOver(clock, governor, 100)).toBe(3);
  });

  it.each([
    ["still", 0, REST_DRAW_FPS],
    ["slow breathing", 6, REST_DRAW_FPS],
    ["a slow sway", 10 * REST_STEP_PX, 10],
    ["just below the full rate", FAST_PX_PER_S, REST_TICK_FPS],
  ])("at rest, a model moving %s draws fast enough for steps of the rest step", (_name, speed, fps) => {
    const { clock, governor } = governed();
    let draws = 0;
    for (; clock.now < 2000; clock.now += 1000 / REST_TICK_FPS) {
      governor.observeSpeed(speed);
      if (governor.shouldDraw(clock.now)) draws++;
    }
    expect(governor.active()).toBe(false);
    expect(draws).toBeGreaterThanOrEqual(2 * fps - 1);
    expect(draws).toBeLessThanOrEqual(2 * fps + 1);
  });

  it("keeps a faster rest pace for a moment before slowing down", () => {
    const { clock, governor } = governed();
    governor.observeSpeed(20 * REST_STEP_PX);
    clock.now = 400;
    governor.observeSpeed(0);
    expect(governor.restDrawFps()).toBe(20);
    clock.now = 500;
    governor.observeSpeed(0);
    expect(governor.restDrawFps()).toBe(REST_DRAW_FPS);
  });

  it("stays at full rate for the settle time after the last fast movement", () => {
    const { clock, governor } = governed();
    for (clock.now = 0; clock.now < 300; clock.now += 16) governor.observeSpeed(FAST_PX_PER_S * 3);
    const last = clock.now - 16;
    clock.now = last + SETTLE_MS - 1;
    expect(governor.active()).toBe(true);
    clock.now = last + SETTLE_MS;
    expect(governor.active()).toBe(false);
  });
});
