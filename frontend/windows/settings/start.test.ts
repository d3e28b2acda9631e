import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CompanionProfile } from "../../core/api-client";
import { appState } from "../../core/app-state";
import { config, defaultConfig } from "../../core/config";
import { listenForCompanionEvents } from "./start";
import type { FakeShellState } from "../../../tests/support/fake-shell-bridge";
import { fakeBackend, loadWindow, settle } from "../../../tests/support/window-fixture";

const hina: CompanionProfile = {
  id: 2,
  name: "Hina",
  character_type: "hiyori_pro_zh",
  personality_tags: ["元气"],
  interaction_mode: "daily",
  is_active: true,
};

let shell: FakeShellState;
let stop: () => void = () => undefined;

beforeEach(() => {
  shell = loadWindow({ label: "settings" });
  fakeBackend({ "GET /companions": { json: [hina] }, "GET /data-dir": { json: { data_dir: "/d" } } });
  Object.assign(config, defaultConfig());
  appState.currentModelKey = "mao_pro_zh";
  appState.bootstrapCompanion = null;
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  stop = listenForCompanionEvents();
});

afterEach(() => {
  stop();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("settings window", () => {
  it("takes up a companion created in the character window", async () => {
    shell.deliver("companion-created", { profile: hina }, "main");
    await settle(10);
    expect((document.getElementById("character-name-input") as HTMLInputElement).value).toBe("Hina");
    expect(document.getElementById("current-character-label")!.textContent).toBe("Hiyori");
    expect(document.querySelectorAll("#companion-list .companion-list-item")).toHaveLength(1);
  });

  it("refreshes when the character window shows it", async () => {
    config.character_name = "改过的名字";
    shell.deliver("settings-open-requested", null, "main");
    await settle(10);
    expect((document.getElementById("character-name-input") as HTMLInputElement).value).toBe("改过的名字");
    expect(document.querySelectorAll("#memory-list .memory-row")).toHaveLength(3);
  });
});
