// The model window's start-up and the events it takes from the other windows.
import { appState } from "../../core/app-state";
import { applyCompanionToConfig, loadConfig } from "../../core/config";
import { COMPANION_SWITCHED, MODEL_OPEN_REQUESTED, MODEL_SWITCHED, modelKeyOf, profileOf } from "../../core/events";
import { makeWindowDraggable } from "../../core/input-rules";
import { onClick } from "../../core/roles";
import { listen, setFocus, showWindow } from "../../core/shell-client";
import { setupModelImport } from "./model-import";
import { closeModelPicker, modelTableChanged, refreshModelList } from "./model-picker";

async function reloadPicker(): Promise<void> {
  await loadConfig({ preserveBootstrapCompanion: true });
  await refreshModelList();
}

export async function handleModelOpenRequested(): Promise<void> {
  document.getElementById("model-panel")?.classList.add("visible");
  await reloadPicker();
  await showWindow();
  await setFocus();
}

export async function handleModelSwitched(payload: unknown): Promise<void> {
  const key = modelKeyOf(payload);
  if (key !== null) appState.currentModelKey = key;
  await reloadPicker();
}

/**
 * A companion switched or created elsewhere becomes this window's companion:
 * the picker applies it each time it reloads its record, so its summary names it.
 */
export function listenForCompanionSwitch(): () => void {
  return listen(COMPANION_SWITCHED, (payload) => {
    const profile = profileOf(payload);
    if (!profile) return;
    appState.bootstrapCompanion = profile;
    applyCompanionToConfig(profile);
  });
}

export async function startModelWindow(): Promise<void> {
  onClick(".model-close-btn", closeModelPicker);
  setupModelImport({ changed: modelTableChanged });
  document.getElementById("model-panel")?.classList.add("visible");
  await loadConfig({ preserveBootstrapCompanion: true });
  try {
    await refreshModelList();
  } catch {
    // an unreachable backend leaves the list empty; the next opening retries
  }
  listen(MODEL_OPEN_REQUESTED, () => {
    handleModelOpenRequested().catch((error: unknown) => console.warn("Failed to open the model picker.", error));
  });
  listen(MODEL_SWITCHED, (payload) => {
    handleModelSwitched(payload).catch((error: unknown) => console.warn("Failed to follow the model switch.", error));
  });
  makeWindowDraggable(".settings-header", "#model-panel");
  listenForCompanionSwitch();
}
