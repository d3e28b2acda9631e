// The character window's start-up: its menu, touches, creator, proactive care
// and the stage with the active companion's model.
import { clearBootstrapError, showBootstrapError } from "../../core/banner";
import { backendProblem } from "../../core/desktop";
import { refreshImportedModels } from "../../core/imported-models";
import { listenForScaleChanges, setStageHooks, startStage } from "../../../stage/stage";
import { showStatesOnCharacter, refreshIdleOrSleeping } from "./companion-state";
import { bootstrapActiveCompanion, firstRunNeeded, hideFirstRunPanel, setupFirstRunPanel, showFirstRunPanel } from "./companions";
import { listenForCompanionEvents } from "./companion-sync";
import { startClickThrough } from "./click-through";
import { refreshHideMenuLabel, setupContextMenu } from "./context-menu";
import { listenForModelSwitchRequests } from "./model-switch";
import { startProactiveScheduler } from "./proactive";
import { characterStageHooks } from "./stage-hooks";
import { setupHitArea } from "./touch";

export const IDLE_REFRESH_MS = 60_000;
export const BOOTSTRAP_ERROR_TEXT = "伙伴加载失败，请确认后端服务可用后再重试。";

let idleRefreshTimer: ReturnType<typeof setInterval> | undefined;

export async function startCharacterWindow(): Promise<void> {
  showStatesOnCharacter();
  setStageHooks(characterStageHooks);
  setupContextMenu();
  setupHitArea();
  setupFirstRunPanel();
  startClickThrough();
  listenForCompanionEvents();
  startProactiveScheduler();
  refreshHideMenuLabel();
  refreshIdleOrSleeping();
  clearBootstrapError();
  if (idleRefreshTimer === undefined) idleRefreshTimer = setInterval(() => refreshIdleOrSleeping(), IDLE_REFRESH_MS);

  try {
    await refreshImportedModels();
    await bootstrapActiveCompanion();
    listenForModelSwitchRequests();
    listenForScaleChanges();
    if (firstRunNeeded) {
      showFirstRunPanel();
      return;
    }
    hideFirstRunPanel();
    await startStage();
  } catch (error) {
    console.error("Failed to determine companion bootstrap state.", error);
    hideFirstRunPanel();
    // When the shell could not have the backend (its port taken, say), that is the clearer line.
    showBootstrapError((await backendProblem()) || BOOTSTRAP_ERROR_TEXT);
  }
}
