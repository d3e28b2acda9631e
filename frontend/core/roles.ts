// Window roles: which role a window label has, and the common start-up of
// every window before its role's own start (given by the entry as a table).
import { appState } from "./app-state";
import { now } from "./clock";
import { configStore } from "./config";
import { DEFAULT_BACKEND_URL } from "./defaults";
import { BACKEND_READY, FRONTEND_FILE_CHANGED, fileChangedOf } from "./events";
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

/** The backend base URL the shell gives: trimmed; blank keeps `current`; the default on failure. */
async function backendUrlFromShell(current: string): Promise<string> {
  try {
    const value = await invoke<unknown>("get_backend_base_url");
    return typeof value === "string" && value.trim() !== "" ? value.trim() : current;
  } catch {
    return DEFAULT_BACKEND_URL;
  }
}

/** Takes the backend base URL from the shell: trimmed, blank ignored, default on failure. */
export async function resolveBackendBaseUrl(): Promise<void> {
  appState.backendBaseUrl = await backendUrlFromShell(appState.backendBaseUrl);
}

/**
 * Takes the backend's secret and address from the shell, together. The shell hands the secret
 * only for a service that has proved it holds it (until then this window has none, and the
 * backend refuses its requests), and from then on the address no longer changes: asked in this
 * order and set at once, the secret never goes with an address it was not given for.
 * `quiet` leaves out the warning (a window asking again while the backend starts).
 */
export async function resolveBackendAccess({ quiet = false } = {}): Promise<void> {
  let token = "";
  try {
    const value = await invoke<unknown>("get_backend_token");
    token = typeof value === "string" ? value.trim() : "";
  } catch (error) {
    if (!quiet) console.warn("The shell gives no backend secret (yet).", error);
  }
  const url = await backendUrlFromShell(appState.backendBaseUrl);
  appState.backendBaseUrl = url;
  appState.backendToken = token;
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

  await resolveBackendAccess();
  await loadLocalMemory();
  await loadLocalHistory();
  followFileChanges();
  listen(BACKEND_READY, () => void resolveBackendAccess());

  const role = roleOf(label);
  try {
    await starts[role]();
  } finally {
    // Events for this window are held by the shell until its listeners are in place.
    announceStarted().catch((error: unknown) => console.warn("Telling the shell this window has started failed.", error));
  }
  return role;
}
