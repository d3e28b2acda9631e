// Local hours in these tests are those of a zone eight hours ahead of UTC.
process.env.TZ = "Asia/Shanghai";

import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { config, defaultConfig } from "../../core/config";
import { isSleepTime, setCompanionState } from "../../core/companion-state";
import { getStateWithVisuals, refreshIdleOrSleeping, showStatesOnCharacter } from "./companion-state";
import { loadWindow } from "../../../tests/support/window-fixture";

const stage = vi.hoisted(() => ({
  hasModel: false,
  talking: false,
  calls: [] as string[],
}));

vi.mock("./behaviour", () => ({
  live2dDebugState: {
    get talkingActive() {
      return stage.talking;
    },
  },
  stageHasModel: () => stage.hasModel,
  stageSize: () => ({ width: 400, height: 600 }),
  lookAt: (x: number, y: number, hold: number) => stage.calls.push(`lookAt ${x} ${y} ${hold}`),
  sway: (r: number, o: number, ms: number) => stage.calls.push(`sway ${r} ${o} ${ms}`),
  playRandomExpression: async () => {
    stage.calls.push("expression");
    return true;
  },
}));

/** A local time in the +08:00 zone. */
const local = (text: string) => new Date(`${text}+08:00`);

const indicator = () => document.getElementById("action-indicator")!;
let log: MockInstance<(...args: unknown[]) => void>;
let stopShowing: () => void;

beforeEach(() => {
  loadWindow({ label: "main" });
  stopShowing = showStatesOnCharacter();
  Object.assign(config, defaultConfig());
  stage.hasModel = false;
  stage.talking = false;
  stage.calls = [];
  log = vi.spyOn(console, "log").mockImplementation(() => undefined);
  setCompanionState("idle");
  log.mockClear();
});

afterEach(() => {
  stopShowing();
  vi.restoreAllMocks();
});

describe("isSleepTime", () => {
  it.each([
    ["2026-03-14T22:59:00", false],
    ["2026-03-14T23:00:00", true],
    ["2026-03-15T00:30:00", true],
    ["2026-03-15T05:59:00", true],
    ["2026-03-15T06:00:00", false],
    ["2026-03-15T12:00:00", false],
  ])("at %s local time is %s", (time, expected) => {
    expect(isSleepTime(local(time))).toBe(expected);
  });

  it("holds at noon in the sleep mode", () => {
    config.interaction_mode = "sleep";
    expect(isSleepTime(local("2026-03-15T12:00:00"))).toBe(true);
  });
});

describe("setCompanionState", () => {
  it.each([
    ["listening", ""],
    ["thinking", "想一下"],
    ["searching", "正在查询"],
    ["composing", "整理回答"],
    ["talking", ""],
    ["sleeping", "晚安模式"],
  ])("%s shows the pill %j", (state, pill) => {
    setCompanionState(state);
    expect(document.body.dataset.companionState).toBe(state);
    expect(log).toHaveBeenCalledWith(`COMPANION_STATE: ${state}`);
    expect(indicator().classList.contains("visible")).toBe(pill !== "");
    if (pill) expect(indicator().textContent).toBe(pill);
  });

  it.each(["idle", "dancing"])("%s clears the pill", (state) => {
    setCompanionState("thinking");
    setCompanionState(state);
    expect(indicator().classList.contains("visible")).toBe(false);
    expect(getStateWithVisuals()).toBeNull();
  });

  it("hides the pill when listening follows thinking, and idle follows sleeping", () => {
    setCompanionState("thinking");
    setCompanionState("listening");
    expect(indicator().classList.contains("visible")).toBe(false);
    setCompanionState("sleeping");
    setCompanionState("idle");
    expect(indicator().classList.contains("visible")).toBe(false);
  });

  it("gives the character its reaction only when the stage holds a model, on every call", () => {
    setCompanionState("thinking");
    expect(stage.calls).toEqual([]);
    stage.hasModel = true;
    setCompanionState("thinking");
    setCompanionState("thinking");
    setCompanionState("searching");
    setCompanionState("composing");
    setCompanionState("sleeping");
    expect(stage.calls).toEqual([
      "sway -0.12 -18 760",
      "sway -0.12 -18 760",
      `lookAt ${0.58 * 400} ${0.24 * 600} 900`,
      "expression",
      `lookAt ${0.46 * 400} ${0.22 * 600} 900`,
      "sway -0.1 -14 700",
      "sway -0.08 -10 900",
    ]);
  });
});

describe("refreshIdleOrSleeping", () => {
  it("sets sleeping at night and idle by day, and nothing when the state is already right", () => {
    refreshIdleOrSleeping(local("2026-03-14T23:30:00"));
    expect(document.body.dataset.companionState).toBe("sleeping");
    refreshIdleOrSleeping(local("2026-03-14T23:31:00"));
    refreshIdleOrSleeping(local("2026-03-15T06:00:00"));
    expect(document.body.dataset.companionState).toBe("idle");
    expect(log.mock.calls.map((c) => c[0])).toEqual(["COMPANION_STATE: sleeping", "COMPANION_STATE: idle"]);
  });

  it("never interrupts talking but replaces any other state", () => {
    setCompanionState("talking");
    stage.talking = true;
    refreshIdleOrSleeping(local("2026-03-14T23:30:00"));
    expect(document.body.dataset.companionState).toBe("talking");
    stage.talking = false;
    setCompanionState("thinking");
    refreshIdleOrSleeping(local("2026-03-14T12:00:00"));
    expect(document.body.dataset.companionState).toBe("idle");
  });
});
