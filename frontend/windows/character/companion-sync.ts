// How the character window takes up the companion changes and requests made
// in another window (see the event catalogue), and how it notices that it is
// shown again.
import { appState } from "../../core/app-state";
import { clearBootstrapError } from "../../core/banner";
import { applyCompanionToConfig } from "../../core/config";
import { COMPANION_CREATE_REQUESTED, COMPANION_SWITCHED, profileOf } from "../../core/events";
import { listen, setFocus, showWindow } from "../../core/shell-client";
import { hideFirstRunPanel, openCompanionCreator, setFirstRunNeeded, setPendingCompanionId } from "./companions";
import { refreshHideMenuLabel } from "./context-menu";
import { loadCurrentModel, startStage } from "../../stage/stage";
import { stageState } from "../../stage/stage-state";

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

/** Registers the character window's listeners for companion changes made elsewhere; returns their removal. */
export function listenForCompanionEvents(): () => void {
  const stops = [
    listen(COMPANION_SWITCHED, (payload) => void takeUpSwitchedCompanion(payload)),
    listen(COMPANION_CREATE_REQUESTED, () => void openCreatorOnRequest()),
    watchCharacterWindowShown(),
  ];
  return () => stops.forEach((stop) => stop());
}
