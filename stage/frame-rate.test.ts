import { describe, expect, it } from "vitest";
import { ACTIVE_FPS, FrameRateGovernor, REST_FPS } from "./frame-rate";

function target() {
  const applied: number[] = [];
  const running: boolean[] = [];
  return { applied, running, setMaxFps: (fps: number) => applied.push(fps), setRunning: (on: boolean) => running.push(on) };
}

describe("frame-rate governor", () => {
  it("rests at the low rate, rises for a raise and drops back on a later frame", () => {
    let now = 0;
    const governor = new FrameRateGovernor(() => now);
    const t = target();
    governor.attach(t);
    expect(t.applied).toEqual([REST_FPS]);
    governor.boost(1000);
    now = 999;
    governor.onFrame();
    now = 1000;
    governor.onFrame();
    expect(t.applied).toEqual([REST_FPS, ACTIVE_FPS, REST_FPS]);
  });

  it("keeps the full rate while any hold is set, whatever the raises", () => {
    let now = 0;
    const governor = new FrameRateGovernor(() => now);
    const t = target();
    governor.attach(t);
    governor.hold("talking", true);
    governor.hold("drag", true);
    governor.hold("talking", false);
    now = 10_000;
    governor.onFrame();
    expect(governor.desiredFps()).toBe(ACTIVE_FPS);
    governor.hold("drag", false);
    expect(t.applied.at(-1)).toBe(REST_FPS);
  });

  it("stops drawing while hidden and starts again when shown", () => {
    const governor = new FrameRateGovernor(() => 0);
    const t = target();
    governor.setHidden(true);
    governor.attach(t);
    governor.setHidden(false);
    expect(t.running).toEqual([false, true]);
  });
});
