// The settings window: the form of the settings record, the scale controls,
// the backend's data directory and the memory list. Texts from outside are
// always set as plain text.
import { isLoopbackUrl } from "../../core/loopback";
import { appState } from "../../core/app-state";
import { apiClient } from "../../core/backend";
import { SCALE_CHANGE_REQUESTED } from "../../core/events";
import { config, DEFAULT_PERSONALITY, EMPTY_EDIT_VALUES, interactionModeLabel, saveConfig } from "../../core/config";
import { button, textElement } from "../../core/dom";
import { mountTagChips, showTags } from "../../core/tag-chips";
import { logProductEvent } from "../../core/log";
import { forgetMemory, listMemoriesForDisplay, localStores, type MemoryItem } from "../../core/memory";
import { emitTo, invoke, message, openDialog } from "../../core/shell-client";
import { displayName } from "../../core/catalog";
import { clampScale } from "../../stage/layout";
import { storeScale, storedScaleFor } from "../../core/character-scales";

export const SCALE_STEP = 0.05;
const DATA_DIR_DIALOG_TITLE = "选择桌宠数据存储目录";

/** The backend's data directory as last read or saved. */
let currentDataDir = "";

export function getCurrentDataDir(): string {
  return currentDataDir;
}

function byId<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

function logFailure(what: string) {
  return (error: unknown) => console.warn(`${what} failed.`, error);
}

function alertUser(text: string): void {
  message(text).catch(logFailure("Showing a message box"));
}

export function closeSettings(): void {
  invoke("hide_settings_window").catch(logFailure("Hiding the settings window"));
}

/**
 * Fills the form from the record. With `keepFocused`, a field the user is in
 * keeps what they are typing (a save from another window refreshes the rest).
 */
export function refreshSettingsForm({ keepFocused = false } = {}): void {
  const set = (id: string, value: unknown) => {
    const el = byId<HTMLInputElement | HTMLSelectElement>(id);
    if (!el || (keepFocused && el === document.activeElement)) return;
    el.value = String(value ?? "");
  };
  set("character-name-input", config.character_name);
  const chips = byId("personality-chips");
  if (chips) showTags(chips, Array.isArray(config.personality) ? config.personality : DEFAULT_PERSONALITY);
  set("interaction-mode-select", config.interaction_mode);
  set("proactive-mode-select", config.proactive_mode);
  set("user-display-name-input", config.user_display_name);
  refreshCompanionSummary();
}

/** The backend's companion list, last read, has no active companion. */
let noActiveCompanion = false;

export function setNoActiveCompanion(none: boolean): void {
  noActiveCompanion = none;
}

/**
 * The one picture of the active companion: its name, the model the character shows and its
 * mode, all from the record (what every window shows), or none chosen yet.
 */
export function companionSummary(): string {
  if (noActiveCompanion && config.companion_id === undefined) return "当前伙伴：未选择";
  return `当前伙伴：${config.character_name} · ${displayName(appState.currentModelKey)} · ${interactionModeLabel(String(config.interaction_mode))}`;
}

export function refreshCompanionSummary(): void {
  const summary = byId("active-companion-summary");
  if (summary) summary.textContent = companionSummary();
}

export function refreshScaleControls(): void {
  const slider = byId<HTMLInputElement>("scale-slider");
  if (slider) slider.value = appState.currentScale.toFixed(2);
  const value = byId("scale-value");
  if (value) value.textContent = `${Math.round(appState.currentScale * 100)}%`;
}

function onChange(id: string, run: (value: string) => void): void {
  const el = byId<HTMLInputElement | HTMLSelectElement>(id);
  el?.addEventListener("change", () => run(el.value));
}

/** Wires the form's fields: each edit updates the record and saves it. */
export function setupSettingsFields(): void {
  onChange("character-name-input", (value) => {
    config.character_name = value.trim() || EMPTY_EDIT_VALUES.character_name;
    refreshSettingsForm();
    void saveConfig();
  });
  onChange("user-display-name-input", (value) => {
    config.user_display_name = value.trim() || EMPTY_EDIT_VALUES.user_display_name;
    refreshSettingsForm();
    void saveConfig();
  });
  const chips = byId("personality-chips");
  if (chips) {
    mountTagChips(chips, config.personality, (tags) => {
      config.personality = tags;
      void saveConfig();
    });
  }
  onChange("interaction-mode-select", (value) => {
    config.interaction_mode = value;
    void saveConfig();
  });
  onChange("proactive-mode-select", (value) => {
    config.proactive_mode = value;
    void saveConfig();
  });
}

/**
 * Sets the character scale (clamped to 0.3..2) here, stores it for the current
 * model and hands it to the character window, which lays the model out again
 * and resizes itself.
 */
export async function setScale(scale: number, persist = true, backToStart = false): Promise<void> {
  appState.currentScale = clampScale(scale);
  storeScale(appState.currentModelKey, appState.currentScale);
  refreshScaleControls();
  const request = { scale: appState.currentScale, persist, ...(backToStart ? { place: "start" as const } : {}) };
  await emitTo("main", SCALE_CHANGE_REQUESTED, request).catch((error: unknown) =>
    console.warn("Failed to send the scale change.", error),
  );
  if (persist) void saveConfig();
}

function requestScale(scale: number, persist: boolean, backToStart = false): void {
  setScale(scale, persist, backToStart).catch(logFailure("Changing the scale"));
}

/** Wires the slider (live while dragged, saved on release) and the three buttons. */
export function setupScaleControls(): void {
  const slider = byId<HTMLInputElement>("scale-slider");
  slider?.addEventListener("input", () => requestScale(Number(slider.value), false));
  slider?.addEventListener("change", () => requestScale(Number(slider.value), true));
  byId("scale-decrease-btn")?.addEventListener("click", () => requestScale(appState.currentScale - SCALE_STEP, true));
  byId("scale-increase-btn")?.addEventListener("click", () => requestScale(appState.currentScale + SCALE_STEP, true));
  // "重置": the character at 100 %, back where it stood at the first start.
  byId("scale-reset-btn")?.addEventListener("click", () => requestScale(1, true, true));
}

/** The character's scale as stored for the current model (the character window applies the same). */
export function adoptStoredScale(): void {
  const stored = Number(storedScaleFor(appState.currentModelKey));
  if (Number.isFinite(stored)) appState.currentScale = stored;
}

/** Remote unless the base URL's host is this machine's loopback interface; unparsable counts as remote. */
export function isRemoteBackend(baseUrl: string = appState.backendBaseUrl): boolean {
  return !isLoopbackUrl(baseUrl);
}

export function refreshDataDirVisibility(): void {
  const remote = isRemoteBackend();
  const item = byId("data-dir-settings-item");
  if (item) item.style.display = remote ? "none" : "";
  const note = byId("data-dir-remote-note");
  if (note) note.hidden = !remote;
}

export function refreshDataDirInput(): void {
  const input = byId<HTMLInputElement>("data-dir-input");
  if (input) input.value = currentDataDir;
}

export async function loadDataDirInfo(): Promise<void> {
  try {
    const record = await apiClient.loadDataDir();
    currentDataDir = String(record.data_dir ?? "");
    refreshDataDirInput();
  } catch (error) {
    console.warn("Failed to load data directory info.", error);
  }
}

export async function chooseDataDir(): Promise<void> {
  try {
    const picked = await openDialog({
      directory: true,
      multiple: false,
      title: DATA_DIR_DIALOG_TITLE,
      ...(currentDataDir !== "" ? { defaultPath: currentDataDir } : {}),
    });
    if (typeof picked === "string") {
      const input = byId<HTMLInputElement>("data-dir-input");
      if (input) input.value = picked;
    }
  } catch (error) {
    console.error("Failed to choose data dir.", error);
    alertUser("打开目录选择器失败，请稍后重试。");
  }
}

export async function saveDataDir(): Promise<void> {
  const input = byId<HTMLInputElement>("data-dir-input");
  const path = (input?.value ?? "").trim();
  if (path === "") {
    alertUser("请先输入一个存储目录。");
    return;
  }
  const button = byId<HTMLButtonElement>("save-data-dir-btn");
  if (button) button.disabled = true;
  try {
    const record = await apiClient.saveDataDir(path);
    currentDataDir = String(record.data_dir ?? "");
    refreshDataDirInput();
    alertUser("存储位置已保存，后续数据会写入这个目录。");
  } catch (error) {
    console.error("Failed to save data dir.", error);
    alertUser("保存存储位置失败，请稍后重试。");
  } finally {
    if (button) button.disabled = false;
  }
}

export function setupDataDirControls(): void {
  byId("choose-data-dir-btn")?.addEventListener("click", () => void chooseDataDir());
  byId("save-data-dir-btn")?.addEventListener("click", () => void saveDataDir());
}

const MEMORY_GROUPS: ReadonlyArray<{ key: string; title: string; holds: (scope: unknown) => boolean }> = [
  { key: "preference", title: "稳定偏好", holds: (s) => s === "preference" },
  { key: "short_term", title: "近期记忆", holds: (s) => s === "short_term" },
  { key: "long_term", title: "长期记忆", holds: (s) => s === "long_term" || s === "" || s === undefined || s === null },
];

/** The memory list grouped by scope, in the groups' order; entries of other scopes are left out. */
export function groupMemories(items: readonly MemoryItem[]): Array<{ key: string; title: string; items: MemoryItem[] }> {
  return MEMORY_GROUPS.map((g) => ({ key: g.key, title: g.title, items: items.filter((m) => g.holds(m.scope)) })).filter(
    (g) => g.items.length > 0,
  );
}

/** Derived entries (from the settings record) are never stored, here or in the backend. */
const isDerivedMemory = (id: unknown) => String(id).startsWith("derived-");

/**
 * "删除": the memory leaves the local list and the backend, which then never
 * recalls it again. A memory the backend does not know (404) is gone already.
 */
export async function deleteMemory(item: MemoryItem): Promise<void> {
  forgetMemory(String(item.id));
  logProductEvent("memory_deleted", { id: item.id });
  if (isDerivedMemory(item.id)) return;
  try {
    await apiClient.deleteMemory(item.id);
  } catch (error) {
    if (error instanceof Error && / 404$/.test(error.message)) return;
    console.warn("Failed to delete the memory in the backend.", error);
  }
}

/**
 * Renders the memory list. `viewed`: the user is looking at it (the window was
 * opened, or a delete there); only then is "memory_viewed" logged.
 */
export async function renderMemoryList(viewed = true): Promise<void> {
  const items = listMemoriesForDisplay();
  if (viewed) logProductEvent("memory_viewed", { count: items.length });
  const list = byId("memory-list");
  if (!list) return;
  list.replaceChildren();
  if (items.length === 0) {
    list.textContent = "暂时还没有记住新的内容。";
    return;
  }
  for (const group of groupMemories(items)) {
    const box = textElement("div", "memory-group");
    box.appendChild(textElement("div", "memory-group-title", group.title));
    for (const item of group.items) {
      const remove = button("memory-delete-btn", "删除", () => {
        const deleting = deleteMemory(item);
        void renderMemoryList();
        return deleting;
      });
      remove.dataset.memoryId = String(item.id);
      const row = textElement("div", "memory-row");
      row.append(textElement("span", "memory-content", String(item.content)), remove);
      box.appendChild(row);
    }
    list.appendChild(box);
  }
}
