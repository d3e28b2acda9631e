// Window roles: the set-up at script load, the common start-up and the
// start-up of each role, in their fixed order.
import { appState, DEFAULT_BACKEND_BASE_URL, markUserActivity } from "./app-state";
import { now } from "./clock";
import { loadConfig, configStore, onConfigReloaded } from "./config";
import { refreshHideMenuLabel, setupContextMenu } from "../windows/character/context-menu";
import {
  CHAT_OPEN_REQUESTED,
  FRONTEND_FILE_CHANGED,
  SCALE_UPDATED,
  chatSeedOf,
  fileChangedOf,
  scaleOf,
} from "./events";
import { installInputRules, makeWindowDraggable } from "./input-rules";
import { loadLocalHistory, loadLocalMemory, localStores, onLocalMemoryReloaded } from "./memory";
import { currentLabel, invoke, listen, setFocus, showWindow } from "./shell-client";
import { appendChatMessage, closeChat, refreshChatTitle, restoreChatHistory, sendChatMessage, setChatOpen } from "../windows/chat/chat";
import { refreshIdleOrSleeping } from "../windows/character/companion-state";
import { listenForCompanionEvents } from "../windows/character/companion-sync";
import {
  bootstrapActiveCompanion,
  clearBootstrapError,
  firstRunNeeded,
  hideFirstRunPanel,
  refreshCompanionList,
  setupFirstRunPanel,
  showBootstrapError,
  showFirstRunPanel,
} from "../windows/character/companions";
import { startProactiveScheduler } from "../windows/character/proactive";
import {
  closeSettings,
  loadDataDirInfo,
  refreshCharacterLabel,
  refreshDataDirInput,
  refreshDataDirVisibility,
  refreshScaleControls,
  refreshSettingsForm,
  renderMemoryList,
  setupDataDirControls,
  setupScaleControls,
  setupSettingsFields,
} from "../windows/settings/settings-window";
import { closeModelPicker, listenForModelSwitchRequests, refreshModelList, startModelWindow } from "../windows/model/model-picker";
import { listenForScaleChanges, startStage } from "../../stage/stage";
import { setupHitArea } from "../windows/character/touch";

export type Role = "main" | "chat" | "settings" | "model";

export const IDLE_REFRESH_MS = 60_000;
export const BOOTSTRAP_ERROR_TEXT = "伙伴加载失败，请确认后端服务可用后再重试。";

/** The role of a label: `chat`, `settings`, `model`, or the character window for any other. */
export function roleOf(label: string): Role {
  if (label === "chat" || label === "settings" || label === "model") return label;
  return "main";
}

/** Takes the backend base URL from the shell: trimmed, blank ignored, default on failure. */
export async function resolveBackendBaseUrl(): Promise<void> {
  try {
    const value = await invoke<unknown>("get_backend_base_url");
    if (typeof value === "string" && value.trim() !== "") appState.backendBaseUrl = value.trim();
  } catch {
    appState.backendBaseUrl = DEFAULT_BACKEND_BASE_URL;
  }
}

function setBodyLabel(label: string): void {
  document.body.setAttribute("data-window-label", label);
}

function onClick(selector: string, run: () => unknown, scope: ParentNode = document): void {
  scope.querySelector(selector)?.addEventListener("click", () => {
    void run();
  });
}

/** After another window wrote a front-end file, this window takes over its content. */
function followFileChanges(): void {
  listen(FRONTEND_FILE_CHANGED, (payload) => {
    const change = fileChangedOf(payload);
    if (!change || change.writer === appState.windowLabel) return;
    if (change.file === "memory") void localStores.memory.reload();
    else if (change.file === "history") void localStores.history.reload();
    else void configStore.reload();
  });
}

export async function startChatWindow(): Promise<void> {
  const chatWindow = document.getElementById("chat-window");
  onClick(".close-btn", closeChat, chatWindow ?? document);
  onClick("#send-btn", sendChatMessage);
  const input = document.getElementById("chat-input");
  input?.addEventListener("focus", () => markUserActivity());
  input?.addEventListener("input", () => markUserActivity());

  await loadConfig();
  refreshChatTitle();

  setBodyLabel("chat");
  chatWindow?.classList.add("visible");
  setChatOpen(true);

  try {
    await restoreChatHistory();
  } catch (error) {
    console.warn("Failed to load chat history for standalone chat window.", error);
  }

  listen(CHAT_OPEN_REQUESTED, (payload) => {
    void handleChatOpenRequested(payload);
  });
  listenForCompanionEvents("chat");
  // A name saved in another window retitles this one.
  onConfigReloaded(() => refreshChatTitle());
  makeWindowDraggable(".chat-header", "#chat-window");
}

export async function handleChatOpenRequested(payload: unknown): Promise<void> {
  const seed = chatSeedOf(payload);
  if (seed !== "") appendChatMessage("assistant", seed);
  document.getElementById("chat-window")?.classList.add("visible");
  setChatOpen(true);
  try {
    await showWindow();
    await setFocus();
  } catch {
    // a failed window operation ends the handler quietly
  }
}

export async function startSettingsWindow(): Promise<void> {
  onClick(".settings-close-btn", closeSettings);
  setupSettingsFields();
  setupDataDirControls();
  setupScaleControls();

  await loadConfig();
  refreshCharacterLabel();
  await loadDataDirInfo();

  setBodyLabel("settings");
  document.getElementById("settings-panel")?.classList.add("visible");
  refreshCharacterLabel();
  refreshScaleControls();
  refreshSettingsForm();
  refreshDataDirInput();
  refreshDataDirVisibility();

  try {
    await refreshCompanionList();
    await renderMemoryList(false);
    await refreshModelList();
  } catch (error) {
    console.warn("Failed to initialize standalone settings window.", error);
  }

  listen(SCALE_UPDATED, (payload) => {
    const scale = scaleOf(payload);
    if (scale === null) return;
    appState.currentScale = scale;
    refreshScaleControls();
  });
  listenForCompanionEvents("settings");
  // Memories added or deleted in another window, and the record's entries of
  // the list (address, modes) saved there, show at once; so does a model
  // chosen in the character window.
  const showMemories = () => {
    renderMemoryList(false).catch((error: unknown) => console.warn("Failed to refresh the memory list.", error));
  };
  onLocalMemoryReloaded(showMemories);
  onConfigReloaded(() => {
    refreshCharacterLabel();
    showMemories();
  });
  makeWindowDraggable(".settings-header", "#settings-panel");
}

export async function startModelRole(): Promise<void> {
  onClick(".model-close-btn", closeModelPicker);
  await startModelWindow();
  listenForCompanionEvents("model");
}

let idleRefreshTimer: ReturnType<typeof setInterval> | undefined;

export async function startCharacterWindow(): Promise<void> {
  setupContextMenu();
  setupHitArea();
  setupFirstRunPanel();
  listenForCompanionEvents("main");
  startProactiveScheduler();
  refreshHideMenuLabel();
  refreshIdleOrSleeping();
  clearBootstrapError();
  if (idleRefreshTimer === undefined) idleRefreshTimer = setInterval(() => refreshIdleOrSleeping(), IDLE_REFRESH_MS);

  try {
    await refreshModelList();
    await bootstrapActiveCompanion();
    await listenForModelSwitchRequests();
    await listenForScaleChanges();
    if (firstRunNeeded) {
      showFirstRunPanel();
      return;
    }
    hideFirstRunPanel();
    await startStage();
  } catch (error) {
    console.error("Failed to determine companion bootstrap state.", error);
    hideFirstRunPanel();
    showBootstrapError(BOOTSTRAP_ERROR_TEXT);
  }
}

/** The common start-up of every window, then its role's start-up. */
export async function runCommonStartup(): Promise<Role> {
  appState.windowStartedAt = now();
  appState.lastInteractionAt = appState.windowStartedAt;

  const label = currentLabel();
  appState.windowLabel = label;
  setBodyLabel(label);

  await resolveBackendBaseUrl();
  await loadLocalMemory();
  await loadLocalHistory();
  followFileChanges();

  const role = roleOf(label);
  if (role === "chat") await startChatWindow();
  else if (role === "settings") await startSettingsWindow();
  else if (role === "model") await startModelRole();
  else await startCharacterWindow();
  return role;
}

export { installInputRules };
