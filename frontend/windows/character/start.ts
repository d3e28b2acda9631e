// The character window's start-up: its menu, touches, creator, proactive care
// and the stage with the active companion's model. A backend that is not up
// yet is waited for: the window tries again a few seconds apart and recovers
// completely once it answers.
import { clearBootstrapError, showBootstrapError, showCalmNotice } from "../../core/banner";
import { loadConfig, onConfigReloaded } from "../../core/config";
import { appState } from "../../core/app-state";
import { announceCharacterReady, backendStatus } from "../../core/desktop";
import { refreshImportedModels } from "../../core/imported-models";
import { resolveBackendAccess } from "../../core/roles";
import { prepareStage, setStageHooks, startStage } from "../../stage/stage";
import { stageState } from "../../stage/stage-state";
import { showStatesOnCharacter, refreshIdleOrSleeping } from "./companion-state";
import { bootstrapActiveCompanion, firstRunNeeded, hideFirstRunPanel, setupFirstRunPanel, showFirstRunPanel } from "./companions";
import { listenForCompanionEvents } from "./companion-sync";
import { startClickThrough } from "./click-through";
import { refreshHideMenuLabel, setupContextMenu } from "./context-menu";
import { listenForModelSwitchRequests } from "./model-switch";
import { startProactiveScheduler } from "./proactive";
import { listenForScaleChanges } from "./scale";
import { characterStageHooks } from "./stage-hooks";
import { setupHitArea } from "./touch";

export const IDLE_REFRESH_MS = 60_000;
export const BOOTSTRAP_ERROR_TEXT = "伙伴加载失败，请确认后端服务可用后再重试。";
export const BACKEND_WAIT_TEXT = "正在等待伙伴服务启动，连上后会自动出现…";
/** Pauses between attempts to reach the backend: growing, then capped. */
export const BACKEND_RETRY_DELAYS_MS: readonly number[] = [2_000, 3_000, 5_000, 8_000, 10_000];
/** While the shell's own backend is starting, the window asks again this soon. */
export const BACKEND_STARTING_POLL_MS = 100;
/** How long a starting backend may take before the window says it is waiting. */
export const BACKEND_STARTING_QUIET_MS = 1_500;

let idleRefreshTimer: ReturnType<typeof setInterval> | undefined;
let retryTimer: ReturnType<typeof setTimeout> | undefined;
let startingPolls = 0;

export async function startCharacterWindow(): Promise<void> {
  showStatesOnCharacter();
  setStageHooks(characterStageHooks);
  setupContextMenu();
  setupHitArea();
  setupFirstRunPanel();
  prepareStage();
  // The record before anything that reads it: quiet and sleep modes hold from
  // the first second, before the backend answers and the character is drawn.
  await loadConfig();
  startClickThrough();
  listenForCompanionEvents();
  listenForModelSwitchRequests();
  listenForScaleChanges();
  onConfigReloaded(() => refreshIdleOrSleeping());
  startProactiveScheduler();
  refreshHideMenuLabel();
  refreshIdleOrSleeping();
  clearBootstrapError();
  if (idleRefreshTimer === undefined) idleRefreshTimer = setInterval(() => refreshIdleOrSleeping(), IDLE_REFRESH_MS);
  await settleCompanion();
}

/**
 * Finds the active companion and shows it (or the first-run panel). While the
 * backend cannot be reached the window says so in one calm line and tries
 * again after the next pause of `BACKEND_RETRY_DELAYS_MS`.
 */
export async function settleCompanion(attempt = 0): Promise<void> {
  clearTimeout(retryTimer);
  // Without the secret (the backend had not proved itself when this window started) it is asked
  // for again first.
  if (!appState.backendToken) await resolveBackendAccess({ quiet: true });
  try {
    await refreshImportedModels();
    await bootstrapActiveCompanion();
  } catch (error) {
    const status = await backendStatus();
    // The shell starts its backend beside the windows: while it comes up, ask again soon and quietly.
    if (status?.state === "starting") {
      startingPolls += 1;
      if (startingPolls * BACKEND_STARTING_POLL_MS >= BACKEND_STARTING_QUIET_MS) showCalmNotice(BACKEND_WAIT_TEXT);
      retryTimer = setTimeout(() => void settleCompanion(attempt), BACKEND_STARTING_POLL_MS);
      return;
    }
    // The backend proved itself after this window last asked for the secret: at once with it.
    if (!appState.backendToken && status && status.state !== "starting") {
      await resolveBackendAccess({ quiet: true });
      if (appState.backendToken) {
        retryTimer = setTimeout(() => void settleCompanion(attempt), 0);
        return;
      }
    }
    if (attempt === 0) console.error("Failed to determine companion bootstrap state.", error);
    hideFirstRunPanel();
    // When the shell could not have the backend (its port taken, say), that is the clearer line.
    const problem = typeof status?.message === "string" ? status.message : "";
    if (problem) showBootstrapError(problem);
    else showCalmNotice(BACKEND_WAIT_TEXT);
    announceCharacterReady();
    const delay = BACKEND_RETRY_DELAYS_MS[Math.min(attempt, BACKEND_RETRY_DELAYS_MS.length - 1)];
    retryTimer = setTimeout(() => void settleCompanion(attempt + 1), delay);
    return;
  }
  clearBootstrapError();
  refreshIdleOrSleeping();
  if (firstRunNeeded) {
    showFirstRunPanel();
    announceCharacterReady();
    return;
  }
  hideFirstRunPanel();
  if (stageState.stageStarted) return;
  try {
    await startStage();
  } catch (error) {
    console.error("Failed to start the stage.", error);
    showBootstrapError(BOOTSTRAP_ERROR_TEXT);
    announceCharacterReady();
  }
}

/** Test seam: stops a pending retry. */
export function stopBackendRetryForTests(): void {
  clearTimeout(retryTimer);
  retryTimer = undefined;
}
