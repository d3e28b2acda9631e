// The character window's side of a model chosen in the model window.
import { MODEL_SWITCH_REQUESTED, MODEL_SWITCHED, MODELS_CHANGED, modelKeyOf } from "../../core/events";
import { appState } from "../../core/app-state";
import { modelPaths, setCurrentModelKey } from "../../core/catalog";
import { saveConfig } from "../../core/config";
import { DEFAULT_MODEL_KEY } from "../../core/defaults";
import { refreshImportedModels } from "../../core/imported-models";
import { emitTo, listen, setFocus, showWindow } from "../../core/shell-client";
import { loadCurrentModel } from "../../stage/stage";
import { hideContextMenu } from "./context-menu";

/** Makes a registered key current, loads it in the background and saves the record. */
export function switchModel(key: string): void {
  console.log("🎭 切换角色:", key);
  if (!modelPaths.has(key)) {
    console.warn("Unknown Live2D character:", key);
    return;
  }
  setCurrentModelKey(key);
  void loadCurrentModel();
  void saveConfig();
}

/** Loads the requested model (registering a newly installed one first) and tells the model window. */
export async function handleModelSwitchRequested(payload: unknown): Promise<void> {
  const key = modelKeyOf(payload);
  if (key === null) return;
  if (!modelPaths.has(key)) await refreshImportedModels();
  hideContextMenu();
  switchModel(key);
  await refreshImportedModels();
  await emitTo("model", MODEL_SWITCHED, { modelKey: key });
  await showWindow();
  await setFocus();
}

/**
 * Registers the imported models again; when the model on the stage was deleted,
 * the character shows the default model (and the record says so at once).
 */
export async function followModelTable(): Promise<void> {
  await refreshImportedModels();
  if (!modelPaths.has(appState.currentModelKey)) {
    console.warn("The current model was removed; showing the default model.", appState.currentModelKey);
    switchModel(DEFAULT_MODEL_KEY);
  }
}

export function listenForModelSwitchRequests(): void {
  listen(MODEL_SWITCH_REQUESTED, (payload) => {
    handleModelSwitchRequested(payload).catch((error: unknown) => console.warn("Failed to switch the model.", error));
  });
  // A model installed or imported in the model window joins this window's table.
  listen(MODELS_CHANGED, () => {
    followModelTable().catch((error: unknown) => console.warn("Failed to read the imported models.", error));
  });
}
