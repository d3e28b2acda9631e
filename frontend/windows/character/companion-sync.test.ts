import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appState } from "../../core/app-state";
import { firstRunNeeded, resetCompanionsForTests, setFirstRunNeeded } from "./companions";
import { listenForCompanionEvents } from "./companion-sync";
import { config, defaultConfig } from "../../core/config";
import { refreshHideMenuLabel } from "./context-menu";
import { stageState } from "../../stage/stage-state";
import { SWITCHED_HINA as hina } from "../../../tests/support/profiles";
import type { FakeShellState } from "../../../tests/support/fake-shell-bridge";
import { fakeBackend, loadWindow, settle } from "../../../tests/support/window-fixture";

const stage = vi.hoisted(() => ({ starts: 0, loads: 0 }));
vi.mock("../../stage/stage", () => ({
  startStage: async () => {
    stage.starts++;
  },
  loadCurrentModel: async () => {
    stage.loads++;
  },
}));

let shell: FakeShellState;
let listening: Array<() => void> = [];

function start(label: "main"): void {
  shell = loadWindow({ label });
  listening.push(listenForCompanionEvents());
}

beforeEach(() => {
  fakeBackend({ "GET /companions": { json: [hina] }, "GET /data-dir": { json: { data_dir: "/d" } } });
  Object.assign(config, defaultConfig());
  appState.currentModelKey = "mao_pro_zh";
  appState.bootstrapCompanion = null;
  appState.mainHidden = false;
  stageState.stageStarted = false;
  Object.assign(stage, { starts: 0, loads: 0 });
  resetCompanionsForTests();
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  for (const stop of listening) stop();
  listening = [];
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("character window", () => {
  it("takes up a companion switched in the settings window and reloads the running model", async () => {
    start("main");
    stageState.stageStarted = true;
    shell.deliver("companion-switched", { profile: hina }, "settings");
    await settle();
    expect([config.character_name, appState.currentModelKey, config.interaction_mode]).toEqual(["Hina", "hiyori_pro_zh", "daily"]);
    expect(appState.bootstrapCompanion?.id).toBe(2);
    expect(stage.loads).toBe(1);
    expect(shell.calls.some((c) => c.cmd === "save_frontend_config_file")).toBe(false);
  });

  it("ends a first run when a companion is switched to, and ignores a payload without a profile", async () => {
    start("main");
    setFirstRunNeeded(true);
    document.getElementById("first-run-panel")!.classList.add("visible");
    shell.deliver("companion-switched", { profile: { id: 2 } }, "settings");
    await settle();
    expect(stage.starts).toBe(0);
    shell.deliver("companion-switched", { profile: hina }, "settings");
    await settle();
    expect(stage.starts).toBe(1);
    expect(firstRunNeeded).toBe(false);
    expect(document.getElementById("first-run-panel")!.classList.contains("visible")).toBe(false);
  });

  it("opens the creator and comes forward when the settings window asks", async () => {
    start("main");
    shell.deliver("companion-create-requested", null, "settings");
    await settle();
    expect(document.getElementById("first-run-panel")!.classList.contains("visible")).toBe(true);
    expect(shell.calls.filter((c) => c.type === "window").map((c) => c.op)).toEqual(["show", "setFocus"]);
  });

  it("reads 🙈 隐藏 again once the hidden window is shown", () => {
    start("main");
    appState.mainHidden = true;
    refreshHideMenuLabel();
    const item = document.querySelector('[data-action="hide"]')!;
    expect(item.textContent).toBe("👁 显示");
    document.dispatchEvent(new Event("visibilitychange"));
    expect(appState.mainHidden).toBe(false);
    expect(item.textContent).toBe("🙈 隐藏");
  });
});
