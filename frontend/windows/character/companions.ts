// Companion profiles: which companion is active at start, the first-run
// creator of the character window, the bootstrap error banner, and the
// settings window's companion list with switching.
import type { CompanionProfile } from "../../core/api-client";
import { appState } from "../../core/app-state";
import { apiClient } from "../../core/backend";
import { COMPANION_CREATED, COMPANION_CREATE_REQUESTED, COMPANION_SWITCHED } from "../../core/companion-events";
import { adoptActiveCompanion, applyCompanionToConfig, interactionModeLabel, loadConfig, saveConfig } from "../../core/config";
import { button, textElement } from "../../core/dom";
import { emitTo } from "../../core/shell-client";
import { refreshCharacterLabel, refreshSettingsForm } from "../settings/settings-window";
import { displayName } from "../../core/catalog";
import { loadCurrentModel, startStage } from "../../../stage/stage";
import { stageState } from "../../../stage/stage-state";

export const CREATE_FAILED_TEXT = "创建伙伴失败，请稍后重试。";
export const SWITCH_FAILED_TEXT = "切换伙伴失败，请稍后重试。";
const DEFAULT_PERSONALITY = ["温柔"];
const PERSONALITY_LIMIT = 3;

/** The first-run panel must be shown (character window). */
export let firstRunNeeded = false;
/** A companion the creator made whose activation has not succeeded yet. */
export let pendingCompanionId: number | string | null = null;
/** The list last rendered in the companion list. */
export let shownCompanions: CompanionProfile[] = [];

let creationRunning = false;

export function setFirstRunNeeded(needed: boolean): void {
  firstRunNeeded = needed;
}

export function setPendingCompanionId(id: number | string | null): void {
  pendingCompanionId = id;
}

const copyProfile = (p: CompanionProfile): CompanionProfile => ({
  ...p,
  personality_tags: Array.isArray(p.personality_tags) ? [...p.personality_tags] : [],
});

/**
 * Settles the active companion: the active one, else the only one (activated),
 * else none. The record is saved with it, so every window (and the next start)
 * shows what this window shows.
 */
export async function bootstrapActiveCompanion(): Promise<void> {
  const active = await apiClient.loadActiveCompanion();
  if (active) {
    firstRunNeeded = false;
    appState.bootstrapCompanion = active;
    if (adoptActiveCompanion(active)) void saveConfig();
    return;
  }
  const list = await apiClient.loadCompanions();
  if (list.length === 1) {
    const only = list[0]!;
    await apiClient.activateCompanion(only.id);
    firstRunNeeded = false;
    const activated = { ...copyProfile(only), is_active: true };
    appState.bootstrapCompanion = activated;
    if (adoptActiveCompanion(activated)) void saveConfig();
    return;
  }
  firstRunNeeded = list.length === 0;
  appState.bootstrapCompanion = null;
  pendingCompanionId = null;
}

export function showBootstrapError(text: string): void {
  const banner = document.getElementById("bootstrap-error-banner");
  if (!banner) return;
  banner.textContent = text;
  banner.classList.add("visible");
}

export function clearBootstrapError(): void {
  const banner = document.getElementById("bootstrap-error-banner");
  if (!banner) return;
  banner.textContent = "";
  banner.classList.remove("visible");
}

export function showFirstRunPanel(): void {
  document.getElementById("first-run-panel")?.classList.add("visible");
}

export function hideFirstRunPanel(): void {
  document.getElementById("first-run-panel")?.classList.remove("visible");
}

/** The creator's personalities: selected values in list order, unique, at most three; the selection follows. */
export function normalizePersonalitySelection(): string[] {
  const select = document.getElementById("creator-personality-select") as HTMLSelectElement | null;
  if (!select) return [...DEFAULT_PERSONALITY];
  const options = Array.from(select.options);
  const picked: string[] = [];
  for (const option of options) {
    if (option.selected && !picked.includes(option.value)) picked.push(option.value);
  }
  const result = picked.length > 0 ? picked.slice(0, PERSONALITY_LIMIT) : [...DEFAULT_PERSONALITY];
  for (const option of options) option.selected = result.includes(option.value);
  return result;
}

function fieldValue(id: string): string {
  const el = document.getElementById(id) as HTMLInputElement | HTMLSelectElement | null;
  return el ? el.value : "";
}

/** Reads the creator's form with its defaults. */
export function readCreatorForm(): Omit<CompanionProfile, "id" | "is_active"> {
  return {
    name: fieldValue("creator-name-input").trim() || "Mao",
    character_type: fieldValue("creator-character-select") || "mao_pro_zh",
    personality_tags: normalizePersonalitySelection(),
    interaction_mode: fieldValue("creator-mode-select") || "work",
  };
}

/** Creation from the first-run panel (click on "完成创建"). */
export async function createFirstCompanion(): Promise<void> {
  if (creationRunning) return;
  creationRunning = true;
  const form = readCreatorForm();
  const submit = document.getElementById("creator-submit-btn") as HTMLButtonElement | null;
  if (submit) submit.disabled = true;
  try {
    clearBootstrapError();
    let id = pendingCompanionId;
    if (id === null) {
      id = await apiClient.createCompanion(form);
      pendingCompanionId = id;
    }
    await apiClient.activateCompanion(id);
    pendingCompanionId = null;
    const profile: CompanionProfile = { id, ...form, is_active: true };
    appState.bootstrapCompanion = profile;
    applyCompanionToConfig(profile);
    void saveConfig();
    firstRunNeeded = false;
    hideFirstRunPanel();
    // A creator opened from the settings window finds the stage running: the
    // new companion's model replaces the current one.
    if (stageState.stageStarted) await loadCurrentModel();
    else await startStage();
    emitTo("settings", COMPANION_CREATED, { profile }).catch((error: unknown) =>
      console.debug("Could not tell the settings window of the new companion.", error),
    );
    for (const target of ["chat", "model"]) {
      emitTo(target, COMPANION_SWITCHED, { profile }).catch((error: unknown) =>
        console.debug(`Could not tell the ${target} window of the new companion.`, error),
      );
    }
  } catch (error) {
    console.error("Failed to create first companion.", error);
    firstRunNeeded = true;
    showFirstRunPanel();
    showBootstrapError(CREATE_FAILED_TEXT);
  } finally {
    if (submit) submit.disabled = false;
    creationRunning = false;
  }
}

/**
 * A creator opened for another companion while the character is on the
 * desktop can be put away (Escape, or a click beside the card); a first run
 * cannot, since nothing is shown without a companion.
 */
function dismissCreator(): void {
  if (!stageState.stageStarted || creationRunning) return;
  hideFirstRunPanel();
  clearBootstrapError();
}

/** Wires the first-run panel once at the character window's start. */
export function setupFirstRunPanel(): void {
  document.getElementById("creator-personality-select")?.addEventListener("change", () => {
    normalizePersonalitySelection();
  });
  document.getElementById("creator-submit-btn")?.addEventListener("click", () => {
    void createFirstCompanion();
  });
  const panel = document.getElementById("first-run-panel");
  panel?.addEventListener("click", (event) => {
    if (event.target === panel) dismissCreator();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && panel?.classList.contains("visible")) dismissCreator();
  });
}

/** Character window: opens the creator for another companion (asked by the settings window). */
export function openCompanionCreator(): void {
  pendingCompanionId = null;
  clearBootstrapError();
  showFirstRunPanel();
}

/**
 * Settings window, "创建新伙伴": resets the creator here and asks the character
 * window, which holds the creator and the stage, to open it.
 */
export function openCompanionCreatorFromSettings(): void {
  openCompanionCreator();
  emitTo("main", COMPANION_CREATE_REQUESTED, null).catch((error: unknown) =>
    console.warn("Failed to ask the character window for the creator.", error),
  );
}

function companionDetail(p: CompanionProfile): string {
  return `${displayName(String(p.character_type))} · ${interactionModeLabel(String(p.interaction_mode))}`;
}

/** Renders the settings window's companion list and summary. */
export function renderCompanionList(list: CompanionProfile[]): void {
  const container = document.getElementById("companion-list");
  if (!container) return;
  shownCompanions = list;
  container.replaceChildren();

  const summary = document.getElementById("active-companion-summary");
  if (summary) {
    const active = list.find((p) => p.is_active);
    summary.textContent = active ? `当前伙伴：${active.name} · ${companionDetail(active)}` : "当前伙伴：未选择";
  }

  for (const profile of list) {
    const row = textElement("div", "companion-list-item");
    const meta = textElement("div", "companion-list-meta");
    meta.append(
      textElement("div", "companion-list-name", String(profile.name)),
      textElement("div", "companion-list-detail", companionDetail(profile)),
    );
    const switchButton = button("companion-switch-btn", profile.is_active ? "当前使用中" : "切换", () => {
      void switchCompanion(profile.id);
    });
    switchButton.dataset.companionSwitchId = String(profile.id);
    switchButton.disabled = profile.is_active === true;
    row.append(meta, switchButton);
    container.appendChild(row);
  }
}

export async function refreshCompanionList(): Promise<void> {
  try {
    renderCompanionList(await apiClient.loadCompanions());
  } catch (error) {
    console.warn("Failed to load companion list.", error);
  }
}

export function confirmActiveCompanion(profile: CompanionProfile | null | undefined, expectedId: number | string): CompanionProfile {
  if (!profile) throw new Error("Active companion confirmation returned null.");
  if (profile.id !== expectedId) {
    throw new Error(`Active companion confirmation mismatch: expected ${expectedId}, got ${profile.id}.`);
  }
  return profile;
}

/** Makes another companion active and shows it in this window and the others. */
export async function switchCompanion(id: number | string): Promise<void> {
  const kept = shownCompanions.map(copyProfile);
  document
    .querySelectorAll<HTMLButtonElement>("#companion-list .companion-switch-btn")
    .forEach((button) => (button.disabled = true));
  try {
    clearBootstrapError();
    await apiClient.activateCompanion(id);
    const confirmed = confirmActiveCompanion(await apiClient.loadActiveCompanion(), id);
    appState.bootstrapCompanion = confirmed;
    pendingCompanionId = null;
    await loadConfig({ activeCompanionOverride: confirmed });
    void saveConfig();
    refreshCharacterLabel();
    refreshSettingsForm();
    if (stageState.stageStarted) await loadCurrentModel();
    const base = shownCompanions.length > 0 ? shownCompanions : await apiClient.loadCompanions();
    renderCompanionList(base.map((p) => ({ ...copyProfile(p), is_active: p.id === confirmed.id })));
    for (const target of ["main", "chat", "model"]) {
      emitTo(target, COMPANION_SWITCHED, { profile: confirmed }).catch((error: unknown) =>
        console.debug(`Could not tell the ${target} window of the switch.`, error),
      );
    }
  } catch (error) {
    console.error("Failed to switch active companion.", error);
    showBootstrapError(SWITCH_FAILED_TEXT);
    if (kept.length > 0) renderCompanionList(kept);
    else await refreshCompanionList();
  }
}

/** Test seam: back to the start values. */
export function resetCompanionsForTests(): void {
  firstRunNeeded = false;
  pendingCompanionId = null;
  shownCompanions = [];
  creationRunning = false;
}
