// The character scale in the character window: the stored scale each model is
// shown at, and the scale the settings window asks for.
import { appState } from "../../core/app-state";
import { getCurrentModelKey } from "../../core/catalog";
import { storeScale, storedScaleFor } from "../../core/character-scales";
import { saveConfig } from "../../core/config";
import { SCALE_CHANGE_REQUESTED, SCALE_UPDATED, backToStartOf, persistOf, scaleOf } from "../../core/events";
import { emitTo, invoke, listen } from "../../core/shell-client";
import { applyScale, isUsableScale, needsFinerTextures } from "../../stage/layout";
import { loadCurrentModel } from "../../stage/stage";
import { stageState } from "../../stage/stage-state";

/**
 * The stored scale of a model, or 1 when it has none. A stored value that is
 * not a usable scale (0, negative, 50, text) is never used: it becomes 1 and
 * the record is corrected.
 */
export function restoreScale(key: string): number {
  const stored = storedScaleFor(key);
  if (isUsableScale(stored)) return stored;
  console.warn("Stored character scale is out of range; using 1.", key, stored);
  storeScale(key, 1);
  void saveConfig();
  return 1;
}

/**
 * The handler of "scale-change-requested": shows the model at the scale
 * (clamped to what the screen holds), stores it for the current model, saves
 * the record unless the request says not to, and tells the settings window the
 * scale it got. The window grows or shrinks about the character's feet (the
 * shell keeps them); a request with `place: "start"` then sends the character
 * back to its first-start place. A model enlarged past what its textures were
 * decoded for is loaded anew, with finer ones, and takes the place of the one
 * shown once it is ready.
 */
export async function handleScaleChangeRequested(payload: unknown): Promise<void> {
  const scale = scaleOf(payload);
  if (scale === null) return;
  await applyScale(scale);
  if (backToStartOf(payload)) {
    await invoke("reset_character_place").catch((error: unknown) => console.warn("Failed to put the character back.", error));
  }
  storeScale(getCurrentModelKey(), appState.currentScale);
  if (needsFinerTextures(stageState.model?.textureBox, appState.currentScale)) {
    loadCurrentModel().catch((error: unknown) => console.warn("Failed to load the model with finer textures.", error));
  }
  if (persistOf(payload)) void saveConfig();
  await emitTo("settings", SCALE_UPDATED, { scale: appState.currentScale });
}

export function listenForScaleChanges(): void {
  listen(SCALE_CHANGE_REQUESTED, (payload) => {
    handleScaleChangeRequested(payload).catch((error: unknown) => console.warn("Failed to apply the scale change.", error));
  });
}
