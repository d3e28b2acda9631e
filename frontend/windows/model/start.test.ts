import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CompanionProfile } from "../../core/api-client";
import { appState } from "../../core/app-state";
import { config, defaultConfig } from "../../core/config";
import { listenForCompanionSwitch } from "./start";
import type { FakeShellState } from "../../../tests/support/fake-shell-bridge";
import { loadWindow, settle } from "../../../tests/support/window-fixture";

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
  shell = loadWindow({ label: "model" });
  Object.assign(config, defaultConfig());
  appState.currentModelKey = "mao_pro_zh";
  appState.bootstrapCompanion = null;
  stop = listenForCompanionSwitch();
});

afterEach(() => {
  stop();
  vi.restoreAllMocks();
});

describe("model window", () => {
  it("keeps the switched companion, so the picker's next record names it", async () => {
    shell.deliver("companion-switched", { profile: hina }, "settings");
    await settle();
    expect(appState.bootstrapCompanion).toMatchObject({ id: hina.id, name: "Hina" });
    expect(config.character_name).toBe("Hina");
    expect(appState.currentModelKey).toBe("hiyori_pro_zh");
  });
});
