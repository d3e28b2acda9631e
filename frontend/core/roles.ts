// Window roles: which role a window label has, and the common start-up of
// every window before its role's own start (given by the entry as a table).
import { appState } from "./app-state";
import { now } from "./clock";
import { configStore } from "./config";
import { DEFAULT_BACKEND_URL } from "./defaults";
import { FRONTEND_FILE_CHANGED, fileChangedOf } from "./events";
import { loadLocalHistory, loadLocalMemory, localStores } from "./memory";
import { announceStarted, currentLabel, invoke, listen } from "./shell-client";

export type Role = "main" | "chat" | "settings" | "model";

/** The start-up of each role's window. */
export type RoleStarts = Record<Role, () => Promise<void>>;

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
    appState.backendBaseUrl = DEFAULT_BACKEND_URL;
  }
}

/** Takes the backend's secret from the shell; without one the backend refuses this window's requests. */
export async function resolveBackendToken(): Promise<void> {
  try {
    const value = await invoke<unknown>("get_backend_token");
    appState.backendToken = typeof value === "string" ? value.trim() : "";
  } catch (error) {
    appState.backendToken = "";
    console.warn("Failed to read the backend secret from the shell.", error);
  }
}

export function setBodyLabel(label: string): void {
  document.body.setAttribute("data-window-label", label);
}

/** Runs `run` on clicks of the first element matching `selector` in `scope`. */
export function onClick(selector: string, run: () => unknown, scope: ParentNode = document): void {
  scope.querySelector(selector)?.addEventListener("click", () => {
    void run();
  });
}

/** After another window wrote a front-end file, this window takes over its content. */
function followFileChanges(): void {
  listen(FRONTEND_FILE_CHANGED, (payload) => {
    const change = fileChangedOf(payload);
    if (!change || change.writer === appState.windowLabel) return;
    if (change.file === "memory") void localStores.memory.reload(change.text);
    else if (change.file === "history") void localStores.history.reload(change.text);
    else void configStore.reload(change.text);
  });
}

/** The common start-up of every window, then its role's start-up. */
export async function runCommonStartup(starts: RoleStarts): Promise<Role> {
  appState.windowStartedAt = now();
  appState.lastInteractionAt = appState.windowStartedAt;

  const label = currentLabel();
  appState.windowLabel = label;
  setBodyLabel(label);

  await resolveBackendBaseUrl();
  await resolveBackendToken();
  await loadLocalMemory();
  await loadLocalHistory();
  followFileChanges();

  const role = roleOf(label);
  try {
    await starts[role]();
  } finally {
    // Events for this window are held by the shell until its listeners are in place.
    announceStarted().catch((error: unknown) => console.warn("Telling the shell this window has started failed.", error));
  }
  return role;
}
