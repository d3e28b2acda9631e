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
  shell = loadWindow({ label: "chat" });
  Object.assign(config, defaultConfig());
  appState.bootstrapCompanion = null;
  stop = listenForCompanionSwitch();
});

afterEach(() => {
  stop();
  vi.restoreAllMocks();
});

describe("chat window", () => {
  it("retitles the chat with the switched companion's name and sends its id with the next request", async () => {
    shell.deliver("companion-switched", { profile: hina }, "settings");
    await settle();
    expect(document.getElementById("chat-title")!.textContent).toBe("Hina");
    expect(appState.bootstrapCompanion?.id).toBe(2);
  });

  it("ignores a payload without a profile", async () => {
    shell.deliver("companion-switched", { profile: { id: 2 } }, "settings");
    await settle();
    expect(config.character_name).toBe("Mao");
  });
});
