import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { appState } from "../../core/app-state";
import { config, configStore, defaultConfig } from "../../core/config";
import {
  confirmActiveCompanion,
  openCompanionCreatorFromSettings,
  refreshCompanionList,
  renderCompanionList,
  resetCompanionListForTests,
  shownCompanions,
  switchCompanion,
} from "./companion-list";
import { MAO as mao, HINA as hiyori } from "../../../tests/support/profiles";
import type { FakeShellState } from "../../../tests/support/fake-shell-bridge";
import { emitsOf, fakeBackend, loadWindow, settle, type FakeBackend } from "../../../tests/support/window-fixture";

let shell: FakeShellState;
let backend: FakeBackend;
let errors: MockInstance<(...args: unknown[]) => void>;

const banner = () => document.getElementById("bootstrap-error-banner")!;
const switchButtons = () =>
  [...document.querySelectorAll<HTMLButtonElement>("#companion-list .companion-switch-btn")].map((b) => ({
    id: b.dataset.companionSwitchId,
    text: b.textContent,
    disabled: b.disabled,
  }));

beforeEach(() => {
  shell = loadWindow({ label: "settings" });
  backend = fakeBackend({ "POST /companions/1/activate": { body: "{}" }, "POST /companions/2/activate": { body: "{}" } });
  Object.assign(config, defaultConfig());
  appState.currentModelKey = "mao_pro_zh";
  appState.bootstrapCompanion = null;
  resetCompanionListForTests();
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("companion list", () => {
  it("renders each companion with the active one disabled, and the summary", () => {
    renderCompanionList([{ ...mao, is_active: true }, hiyori]);
    // The summary is the record's: what the character shows.
    expect(document.getElementById("active-companion-summary")!.textContent).toBe("当前伙伴：Mao · Mao · 工作搭子");
    const rows = [...document.querySelectorAll("#companion-list .companion-list-item")].map((row) => [
      row.querySelector(".companion-list-name")!.textContent,
      row.querySelector(".companion-list-detail")!.textContent,
    ]);
    expect(rows).toEqual([
      ["小艾", "Mao · 工作搭子"],
      ["Hina", "Hiyori · 日常陪伴"],
    ]);
    expect(switchButtons()).toEqual([
      { id: "1", text: "当前使用中", disabled: true },
      { id: "2", text: "切换", disabled: false },
    ]);
    renderCompanionList([mao]);
    expect(document.getElementById("active-companion-summary")!.textContent).toBe("当前伙伴：未选择");
  });

  it("shows the active companion's model as the character shows it, in the summary and in its row alike", () => {
    // The model window switched the shown model since the companion was made.
    Object.assign(config, { companion_id: 1, character_name: "小艾", interaction_mode: "daily" });
    appState.currentModelKey = "hiyori_pro_zh";
    renderCompanionList([{ ...mao, is_active: true }, hiyori]);
    expect(document.getElementById("active-companion-summary")!.textContent).toBe("当前伙伴：小艾 · Hiyori · 日常陪伴");
    expect(document.querySelector("#companion-list .companion-list-detail")!.textContent).toBe("Hiyori · 日常陪伴");
    expect(document.getElementById("settings-panel")!.textContent).not.toContain("当前模型");
  });

  it("keeps the list when it cannot be loaded", async () => {
    renderCompanionList([mao]);
    await refreshCompanionList();
    expect(shownCompanions).toEqual([mao]);
    expect(console.warn).toHaveBeenCalledWith("Failed to load companion list.", expect.any(TypeError));
  });

  it("switches: confirms, applies the profile, marks it active and tells the other windows", async () => {
    renderCompanionList([{ ...mao, is_active: true }, hiyori]);
    backend.routes["GET /companions/active"] = { json: { ...hiyori, is_active: true } };
    backend.routes["GET /companions"] = { json: [] };
    document.querySelectorAll<HTMLButtonElement>(".companion-switch-btn")[1]!.click();
    await settle(10);
    expect(backend.count("POST /companions/2/activate")).toBe(1);
    expect(switchButtons()).toEqual([
      { id: "1", text: "切换", disabled: false },
      { id: "2", text: "当前使用中", disabled: true },
    ]);
    expect(config.character_name).toBe("Hina");
    expect((document.getElementById("character-name-input") as HTMLInputElement).value).toBe("Hina");
    expect(document.getElementById("active-companion-summary")!.textContent).toBe("当前伙伴：Hina · Hiyori · 日常陪伴");
    expect(appState.bootstrapCompanion?.id).toBe(2);
    const told = emitsOf(shell).filter(([, event]) => event === "companion-switched");
    expect(told.map(([target]) => target)).toEqual(["main", "chat", "model"]);
    // Saved, so the other windows and the next start show the switched companion.
    await configStore.idle();
    expect(JSON.parse(shell.files.config)).toMatchObject({ character_name: "Hina", character_type: "hiyori_pro_zh", companion_id: 2 });
  });

  it("restores the previous list when the backend confirms another companion", async () => {
    renderCompanionList([{ ...mao, is_active: true }, hiyori]);
    backend.routes["GET /companions/active"] = { json: { ...mao, is_active: true } };
    const switching = switchCompanion(2);
    expect(switchButtons().every((b) => b.disabled)).toBe(true);
    await switching;
    expect(errors).toHaveBeenCalledWith(
      "Failed to switch active companion.",
      expect.objectContaining({ message: "Active companion confirmation mismatch: expected 2, got 1." }),
    );
    expect(banner().textContent).toBe("切换伙伴失败，请稍后重试。");
    expect(switchButtons()).toEqual([
      { id: "1", text: "当前使用中", disabled: true },
      { id: "2", text: "切换", disabled: false },
    ]);
    expect(config.character_name).toBe("Mao");
  });
});

describe("confirmActiveCompanion", () => {
  it("returns the profile with the expected id and fails otherwise", () => {
    expect(confirmActiveCompanion(mao, 1)).toBe(mao);
    expect(() => confirmActiveCompanion(null, 1)).toThrow("Active companion confirmation returned null.");
    expect(() => confirmActiveCompanion(mao, "1")).toThrow("Active companion confirmation mismatch: expected 1, got 1.");
  });
});

describe("the settings window's create button", () => {
  it("asks the character window for the creator and clears the banner", async () => {
    banner().textContent = "切换伙伴失败，请稍后重试。";
    banner().classList.add("visible");
    openCompanionCreatorFromSettings();
    await settle();
    expect(emitsOf(shell)).toEqual([["main", "companion-create-requested", null]]);
    expect(banner().classList.contains("visible")).toBe(false);
  });
});
