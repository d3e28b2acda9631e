// The settings window's start-up and the events it takes from the other windows.
import { appState } from "../../core/app-state";
import { loadConfig, onConfigReloaded } from "../../core/config";
import { COMPANION_CREATED, MODELS_CHANGED, SCALE_UPDATED, SETTINGS_OPEN_REQUESTED, profileOf, scaleOf, sectionOf } from "../../core/events";
import { isModelKeyKnown } from "../../core/catalog";
import { refreshImportedModels } from "../../core/imported-models";
import { makeWindowDraggable } from "../../core/input-rules";
import { onLocalMemoryReloaded } from "../../core/memory";
import { onClick, setBodyLabel } from "../../core/roles";
import { listen } from "../../core/shell-client";
import { setupAiPage } from "./ai-page";
import { redrawCompanionList, refreshCompanionList, setupCompanionControls } from "./companion-list";
import { setupSections, showSection } from "./sections";
import { refreshDesktopOptions, setupDesktopOptions } from "./desktop-options";
import { loadVoiceList, refreshVoiceOptions, setupVoiceOptions } from "./voice-options";
import {
  adoptStoredScale,
  closeSettings,
  loadDataDirInfo,
  refreshCompanionSummary,
  refreshDataDirInput,
  refreshDataDirVisibility,
  refreshScaleControls,
  refreshSettingsForm,
  renderMemoryList,
  setupDataDirControls,
  setupScaleControls,
  setupSettingsFields,
} from "./settings-window";

/** Each time the window is shown: the record's form, the scale, the companions, the memories, the data directory. */
export async function refreshSettingsWindow(): Promise<void> {
  adoptStoredScale();
  refreshCompanionSummary();
  refreshScaleControls();
  refreshSettingsForm();
  await refreshDesktopOptions();
  await loadVoiceList();
  await refreshCompanionList();
  await renderMemoryList();
  await loadDataDirInfo();
}

/** Settings window: the companion created in the character window becomes this window's companion. */
export async function takeUpCreatedCompanion(payload: unknown): Promise<void> {
  const profile = profileOf(payload);
  if (!profile) return;
  appState.bootstrapCompanion = profile;
  await loadConfig({ activeCompanionOverride: profile });
  refreshCompanionSummary();
  refreshSettingsForm();
  await refreshCompanionList();
}

/** Registers the settings window's listeners for what other windows did; returns their removal. */
export function listenForCompanionEvents(): () => void {
  const stops = [
    listen(COMPANION_CREATED, (payload) => {
      takeUpCreatedCompanion(payload).catch((error: unknown) => console.warn("Failed to show the new companion.", error));
    }),
    listen(SETTINGS_OPEN_REQUESTED, (payload) => {
      const section = sectionOf(payload);
      if (section !== null) showSection(section);
      refreshSettingsWindow().catch((error: unknown) => console.warn("Failed to refresh the settings window.", error));
    }),
  ];
  return () => stops.forEach((stop) => stop());
}

/**
 * Reads the model table again, so a model installed or imported since shows by
 * its name and its scale is stored under its own key.
 */
export async function followModelTable(): Promise<void> {
  try {
    await refreshImportedModels();
  } catch (error) {
    console.warn("Failed to read the imported models.", error);
  }
  refreshCompanionSummary();
  refreshSettingsForm();
  // A deleted model's companions now show the default model: the list reads them again.
  await refreshCompanionList().catch((error: unknown) => console.warn("Failed to refresh the companion list.", error));
}

/** What the window shows from the backend (and what follows from its model table), read again. */
async function rereadFromBackend(): Promise<void> {
  refreshCompanionSummary();
  adoptStoredScale();
  refreshScaleControls();
  refreshSettingsForm({ keepFocused: true });
  await refreshCompanionList();
  await renderMemoryList(false);
  await loadDataDirInfo();
}

/** Pauses between the settings window's attempts to reach a backend that was not up at its start. */
export const SETTINGS_BACKEND_RETRY_MS: readonly number[] = [2_000, 3_000, 5_000, 8_000, 10_000];
let backendRetry: ReturnType<typeof setTimeout> | undefined;

/**
 * A backend that was not up at the start: tried again a few seconds apart;
 * once it answers, everything the window reads from it is read again.
 */
export function waitForBackend(attempt = 0): void {
  clearTimeout(backendRetry);
  const delay = SETTINGS_BACKEND_RETRY_MS[Math.min(attempt, SETTINGS_BACKEND_RETRY_MS.length - 1)];
  backendRetry = setTimeout(() => {
    refreshImportedModels().then(
      () => rereadFromBackend().catch((error: unknown) => console.warn("Failed to refresh the settings window.", error)),
      () => waitForBackend(attempt + 1),
    );
  }, delay);
}

/** Test seam: stops a pending retry. */
export function stopBackendWaitForTests(): void {
  clearTimeout(backendRetry);
  backendRetry = undefined;
}

export async function startSettingsWindow(): Promise<void> {
  onClick(".settings-close-btn", closeSettings);
  setupAiPage();
  setupSections();
  setupSettingsFields();
  setupCompanionControls();
  setupDataDirControls();
  setupScaleControls();
  setupDesktopOptions();
  setupVoiceOptions();

  // The model table first: the record's model may be an imported one.
  let backendAnswered = true;
  try {
    await refreshImportedModels();
  } catch (error) {
    console.warn("Failed to read the imported models.", error);
    backendAnswered = false;
  }
  await loadConfig();
  await loadDataDirInfo();

  setBodyLabel("settings");
  document.getElementById("settings-panel")?.classList.add("visible");
  refreshCompanionSummary();
  // The scale the character is shown at: the stored one of its model.
  adoptStoredScale();
  refreshScaleControls();
  refreshSettingsForm();
  refreshDataDirInput();
  refreshDataDirVisibility();
  await refreshDesktopOptions();
  await loadVoiceList();

  try {
    await refreshCompanionList();
    await renderMemoryList(false);
  } catch (error) {
    console.warn("Failed to initialize standalone settings window.", error);
  }
  if (!backendAnswered) waitForBackend();

  listen(SCALE_UPDATED, (payload) => {
    const scale = scaleOf(payload);
    if (scale === null) return;
    appState.currentScale = scale;
    refreshScaleControls();
  });
  listenForCompanionEvents();
  // Memories added or deleted in another window, and the record's entries of
  // the list (address, modes) saved there, show at once; so does a model
  // chosen in the character window.
  const showMemories = () => {
    renderMemoryList(false).catch((error: unknown) => console.warn("Failed to refresh the memory list.", error));
  };
  onLocalMemoryReloaded(showMemories);
  onConfigReloaded(() => {
    // The companion the character window settled at its start, or edits
    // saved elsewhere, show here whichever window read the record first.
    refreshCompanionSummary();
    refreshSettingsForm({ keepFocused: true });
    redrawCompanionList();
    adoptStoredScale();
    refreshScaleControls();
    refreshVoiceOptions();
    showMemories();
    if (!isModelKeyKnown(appState.currentModelKey)) void followModelTable();
  });
  listen(MODELS_CHANGED, () => void followModelTable());
  makeWindowDraggable(".settings-header", "#settings-panel");
}
