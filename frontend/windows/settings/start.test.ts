import { afterEach, describe, expect, it, vi } from "vitest";
import { appState } from "../../core/app-state";
import { registerImportedModels } from "../../core/catalog";
import { config, defaultConfig } from "../../core/config";
import { listenForCompanionEvents, startSettingsWindow } from "./start";
import { SWITCHED_HINA as hina } from "../../../tests/support/profiles";
import { fakeBackend, listeningWindow, loadWindow, settle } from "../../../tests/support/window-fixture";

const shell = listeningWindow("settings", listenForCompanionEvents, [hina]);

describe("settings window", () => {
  it("takes up a companion created in the character window", async () => {
    shell().deliver("companion-created", { profile: hina }, "main");
    await settle(10);
    expect((document.getElementById("character-name-input") as HTMLInputElement).value).toBe("Hina");
    expect(document.getElementById("current-character-label")!.textContent).toBe("Hiyori");
    expect(document.querySelectorAll("#companion-list .companion-list-item")).toHaveLength(1);
  });

  it("refreshes when the character window shows it", async () => {
    config.character_name = "改过的名字";
    shell().deliver("settings-open-requested", null, "main");
    await settle(10);
    expect((document.getElementById("character-name-input") as HTMLInputElement).value).toBe("改过的名字");
    expect(document.querySelectorAll("#memory-list .memory-row")).toHaveLength(3);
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
    expect(document.getElementById("current-character-label")!.textContent).toBe("Kiki");
    expect([value("character-name-input"), value("user-display-name-input"), value("personality-select")]).toEqual(["小云", "阿明", "元气"]);
    expect([value("interaction-mode-select"), value("proactive-mode-select")]).toEqual(["sleep", "quiet"]);
    // The summary follows the backend's active companion.
    expect(document.getElementById("active-companion-summary")!.textContent).toBe("当前伙伴：Hina · Hiyori · 日常陪伴");
    expect(document.getElementById("scale-value")!.textContent).toBe("100%");
    expect(document.querySelectorAll("#companion-list .companion-list-item")).toHaveLength(1);
    expect(value("data-dir-input")).toBe("/home/a/NuvoletData");
    // Each backend list is read once.
    expect(["GET /models/imported", "GET /companions", "GET /data-dir"].map((r) => backend.count(r))).toEqual([1, 1, 1]);
  });
});
