// How a window takes up the companion changes and requests made in another
// window (events documented in companion-events.ts), and how the character
// window notices that it is shown again.
import { appState } from "../../core/app-state";
import { refreshChatTitle } from "../chat/chat";
import {
  COMPANION_CREATED,
  COMPANION_CREATE_REQUESTED,
  COMPANION_SWITCHED,
  SETTINGS_OPEN_REQUESTED,
  profileOf,
} from "../../core/companion-events";
import {
  clearBootstrapError,
  hideFirstRunPanel,
  openCompanionCreator,
  refreshCompanionList,
  setFirstRunNeeded,
  setPendingCompanionId,
} from "./companions";
import { applyCompanionToConfig, loadConfig } from "../../core/config";
import { refreshHideMenuLabel } from "./context-menu";
import { refreshCharacterLabel, refreshSettingsForm, refreshSettingsWindow } from "../settings/settings-window";
import { listen, setFocus, showWindow } from "../../core/shell-client";
import { loadCurrentModel, startStage } from "../../../stage/stage";
import { stageState } from "../../../stage/stage-state";

/** Character window: a companion switched in the settings window becomes this window's companion. */
export async function takeUpSwitchedCompanion(payload: unknown): Promise<void> {
  const profile = profileOf(payload);
  if (!profile) return;
  appState.bootstrapCompanion = profile;
  setPendingCompanionId(null);
  applyCompanionToConfig(profile);
  try {
    if (stageState.stageStarted) {
      await loadCurrentModel();
    } else {
      // A first run or a failed start ends: the switched companion is active.
      setFirstRunNeeded(false);
      hideFirstRunPanel();
      clearBootstrapError();
      await startStage();
    }
  } catch (error) {
    console.warn("Failed to show the switched companion.", error);
  }
}

/** Character window: "创建新伙伴" in the settings window opens the creator here. */
export async function openCreatorOnRequest(): Promise<void> {
  openCompanionCreator();
  try {
    await showWindow();
    await setFocus();
  } catch (error) {
    console.debug("Could not bring the character window forward.", error);
  }
}

/** Settings window: the companion created in the character window becomes this window's companion. */
export async function takeUpCreatedCompanion(payload: unknown): Promise<void> {
  const profile = profileOf(payload);
  if (!profile) return;
  appState.bootstrapCompanion = profile;
  await loadConfig({ activeCompanionOverride: profile });
  refreshCharacterLabel();
  refreshSettingsForm();
  await refreshCompanionList();
}

/** The character window's hide item reads "🙈 隐藏" again once the window is shown. */
export function watchCharacterWindowShown(): () => void {
  const shown = () => {
    if (!appState.mainHidden || document.visibilityState === "hidden") return;
    appState.mainHidden = false;
    refreshHideMenuLabel();
  };
  document.addEventListener("visibilitychange", shown);
  window.addEventListener("focus", shown);
  return () => {
    document.removeEventListener("visibilitychange", shown);
    window.removeEventListener("focus", shown);
  };
}

/** Registers this window's listeners for companion changes made elsewhere; returns their removal. */
export function listenForCompanionEvents(role: "main" | "chat" | "settings" | "model"): () => void {
  const stops: Array<() => void> = [];
  if (role === "main") {
    stops.push(listen(COMPANION_SWITCHED, (payload) => void takeUpSwitchedCompanion(payload)));
    stops.push(listen(COMPANION_CREATE_REQUESTED, () => void openCreatorOnRequest()));
    stops.push(watchCharacterWindowShown());
  } else if (role === "chat") {
    stops.push(listen(COMPANION_SWITCHED, (payload) => {
      const profile = profileOf(payload);
      if (!profile) return;
      applyCompanionToConfig(profile);
      refreshChatTitle();
    }));
  } else if (role === "model") {
    // The picker's summary names the companion: the picker applies this
    // window's companion each time it reloads its record.
    stops.push(listen(COMPANION_SWITCHED, (payload) => {
      const profile = profileOf(payload);
      if (!profile) return;
      appState.bootstrapCompanion = profile;
      applyCompanionToConfig(profile);
    }));
  } else {
    stops.push(listen(COMPANION_CREATED, (payload) => {
      takeUpCreatedCompanion(payload).catch((error: unknown) => console.warn("Failed to show the new companion.", error));
    }));
    stops.push(listen(SETTINGS_OPEN_REQUESTED, () => {
      refreshSettingsWindow().catch((error: unknown) => console.warn("Failed to refresh the settings window.", error));
    }));
  }
  return () => stops.forEach((stop) => stop());
}
