// The settings window's companion list: the companions with the active one
// marked, switching to another, and asking the character window for its creator.
import { copyProfile, type CompanionProfile } from "../../core/api-client";
import { appState } from "../../core/app-state";
import { apiClient } from "../../core/backend";
import { clearBootstrapError, showBootstrapError } from "../../core/banner";
import { displayName } from "../../core/catalog";
import { config, interactionModeLabel, loadConfig, saveConfig } from "../../core/config";
import { button, textElement } from "../../core/dom";
import { COMPANION_CREATE_REQUESTED, COMPANION_SWITCHED } from "../../core/events";
import { emitTo } from "../../core/shell-client";
import { refreshCompanionSummary, refreshSettingsForm, setNoActiveCompanion } from "./settings-window";

export const SWITCH_FAILED_TEXT = "切换伙伴失败，请稍后重试。";

/** The list last rendered in the companion list. */
export let shownCompanions: CompanionProfile[] = [];

/**
 * "创建新伙伴": asks the character window, which holds the creator and the
 * stage, to open it.
 */
export function openCompanionCreatorFromSettings(): void {
  clearBootstrapError();
  emitTo("main", COMPANION_CREATE_REQUESTED, null).catch((error: unknown) =>
    console.warn("Failed to ask the character window for the creator.", error),
  );
}

export function setupCompanionControls(): void {
  document.getElementById("create-companion-btn")?.addEventListener("click", () => openCompanionCreatorFromSettings());
}

/** A companion's model and mode; the one the record holds shows what the character shows now. */
function companionDetail(p: CompanionProfile): string {
  const shown = config.companion_id !== undefined && String(config.companion_id) === String(p.id);
  const model = shown ? appState.currentModelKey : String(p.character_type);
  const mode = shown ? String(config.interaction_mode) : String(p.interaction_mode);
  return `${displayName(model)} · ${interactionModeLabel(mode)}`;
}

/** Renders the settings window's companion list (the summary above it is the record's). */
export function renderCompanionList(list: CompanionProfile[]): void {
  const container = document.getElementById("companion-list");
  if (!container) return;
  shownCompanions = list;
  container.replaceChildren();
  setNoActiveCompanion(!list.some((p) => p.is_active));
  refreshCompanionSummary();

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

/** The list as last read, drawn again: the active row follows the record (a model switched elsewhere). */
export function redrawCompanionList(): void {
  if (shownCompanions.length > 0) renderCompanionList(shownCompanions);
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
    await loadConfig({ activeCompanionOverride: confirmed });
    // Saved, so the other windows and the next start show the switched companion.
    void saveConfig();
    refreshCompanionSummary();
    refreshSettingsForm();
    const base = shownCompanions.length > 0 ? shownCompanions : await apiClient.loadCompanions();
    renderCompanionList(base.map((p) => ({ ...copyProfile(p), is_active: p.id === confirmed.id })));
    for (const target of ["main", "chat", "model"] as const) {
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
export function resetCompanionListForTests(): void {
  shownCompanions = [];
  setNoActiveCompanion(false);
}
