import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appState } from "../../core/app-state";
import { registerImportedModels } from "../../core/catalog";
import { config, configStore, defaultConfig } from "../../core/config";
import { DEFAULT_MODEL_KEY } from "../../core/defaults";
import { listenForCompanionEvents, startSettingsWindow, stopBackendWaitForTests } from "./start";
import { MAO, SWITCHED_HINA as hina } from "../../../tests/support/profiles";
import type { FakeShellState } from "../../../tests/support/fake-shell-bridge";
import { emitsOf, fakeBackend, listeningWindow, loadWindow, settle, type FakeBackend } from "../../../tests/support/window-fixture";

const shell = listeningWindow("settings", listenForCompanionEvents, [hina]);

describe("settings window", () => {
  it("takes up a companion created in the character window", async () => {
    shell().deliver("companion-created", { profile: hina }, "main");
    await settle(10);
    expect((document.getElementById("character-name-input") as HTMLInputElement).value).toBe("Hina");
    expect(document.getElementById("active-companion-summary")!.textContent).toBe("当前伙伴：Hina · Hiyori · 日常陪伴");
    expect(document.querySelectorAll("#companion-list .companion-list-item")).toHaveLength(1);
  });

  it("refreshes when the character window shows it", async () => {
    config.character_name = "改过的名字";
    shell().deliver("settings-open-requested", null, "main");
    await settle(10);
    expect((document.getElementById("character-name-input") as HTMLInputElement).value).toBe("改过的名字");
    expect(document.querySelectorAll("#memory-list .memory-row")).toHaveLength(2);
  });
});

describe("settings window start", () => {
  afterEach(() => {
    registerImportedModels([]);
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  it("shows the record on file, the imported model it names, the active companion and the data folder", async () => {
    const record = {
      character_type: "imported:5",
      character_name: "小云",
      user_display_name: "阿明",
      personality: ["元气"],
      interaction_mode: "sleep",
      proactive_mode: "quiet",
    };
    loadWindow({ label: "settings", files: { config: JSON.stringify(record) } });
    const backend = fakeBackend({
      "GET /models/imported": { json: [{ id: 5, name: "Kiki", model_path: "/live2d/imported/user-5/Kiki.model3.json", source: "path" }] },
      "GET /companions": { json: [hina] },
      "GET /data-dir": { json: { data_dir: "/home/a/NuvoletData" } },
    });
    Object.assign(config, defaultConfig());
    appState.currentModelKey = "mao_pro_zh";
    appState.backendBaseUrl = "http://127.0.0.1:8080";
    vi.spyOn(console, "log").mockImplementation(() => undefined);
    await startSettingsWindow();
    await settle(10);
    const value = (id: string) => (document.getElementById(id) as HTMLInputElement | HTMLSelectElement).value;
    expect(document.getElementById("settings-panel")!.classList.contains("visible")).toBe(true);
    expect([value("character-name-input"), value("user-display-name-input")]).toEqual(["小云", "阿明"]);
    const pressed = [...document.querySelectorAll('#personality-chips [aria-pressed="true"]')].map((b) => b.textContent);
    expect(pressed).toEqual(["元气"]);
    expect([value("interaction-mode-select"), value("proactive-mode-select")]).toEqual(["sleep", "quiet"]);
    // One picture of the companion: the record's, what the character shows.
    expect(document.getElementById("active-companion-summary")!.textContent).toBe("当前伙伴：小云 · Kiki · 睡前聊天伙伴");
    expect(document.getElementById("scale-value")!.textContent).toBe("100%");
    expect(document.querySelectorAll("#companion-list .companion-list-item")).toHaveLength(1);
    expect(value("data-dir-input")).toBe("/home/a/NuvoletData");
    // Each backend list is read once.
    expect(["GET /models/imported", "GET /companions", "GET /data-dir"].map((r) => backend.count(r))).toEqual([1, 1, 1]);
  });
});

describe("settings window after its start", () => {
  const record = (name: string, scales: Record<string, number> = {}) =>
    JSON.stringify({ character_name: name, character_type: "mao_pro_zh", companion_id: 1, character_scales: scales });
  const nameInput = () => (document.getElementById("character-name-input") as HTMLInputElement).value;

  let shell: FakeShellState;
  let backend: FakeBackend;
  beforeEach(() => {
    shell = loadWindow({ label: "settings", files: { config: record("Nova", { mao_pro_zh: 1.05 }) } });
    backend = fakeBackend();
    Object.assign(config, defaultConfig());
    appState.currentModelKey = DEFAULT_MODEL_KEY;
    appState.currentScale = 1;
    vi.spyOn(console, "log").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
  });
  afterEach(() => {
    stopBackendWaitForTests();
    vi.useRealTimers();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  it("shows the companion another window saved after this one read the record", async () => {
    backend.routes["GET /companions"] = { json: [] };
    await startSettingsWindow();
    expect(nameInput()).toBe("Nova");
    // The character window settles the active companion and saves it.
    shell.files.config = record("小林");
    await configStore.reload();
    expect(nameInput()).toBe("小林");
    expect(document.getElementById("active-companion-summary")!.textContent).toContain("小林");
  });

  it("starts at the scale the character is shown at, so the first step is a step", async () => {
    backend.routes["GET /companions"] = { json: [] };
    await startSettingsWindow();
    expect(document.getElementById("scale-value")!.textContent).toBe("105%");
    (document.getElementById("scale-increase-btn") as HTMLButtonElement).click();
    await settle(10);
    expect(emitsOf(shell).filter(([, event]) => event === "scale-change-requested").map(([, , p]) => p)).toEqual([
      { scale: 1.1, persist: true },
    ]);
  });

  it("a backend that comes up after the window started is read in full once it answers", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await startSettingsWindow();
    expect(document.querySelectorAll("#companion-list .companion-list-item")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(2_000); // still down: it keeps trying
    Object.assign(backend.routes, {
      "GET /models/imported": { json: [] },
      "GET /companions": { json: [{ ...MAO, name: "Nova", is_active: true }] },
      "GET /data-dir": { json: { data_dir: "/data/nuvolet" } },
    });
    await vi.advanceTimersByTimeAsync(3_000);
    expect(document.querySelectorAll("#companion-list .companion-list-item")).toHaveLength(1);
    expect((document.getElementById("data-dir-input") as HTMLInputElement).value).toBe("/data/nuvolet");
    const asked = backend.count("GET /models/imported");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(backend.count("GET /models/imported")).toBe(asked); // no more tries once it answered
  });
});
