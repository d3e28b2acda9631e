// Per-window state that several modules read: the window label, the backend
// base URL, activity times, the current model key and scale, and the hidden
// flag of the character window. Each window holds its own copy.
import type { CompanionProfile } from "./api-client";
import { now } from "./clock";

/** Built-in default backend base URL (loopback, port 8080). */
export const DEFAULT_BACKEND_BASE_URL = "http://127.0.0.1:8080";

export type ModelKey = string;

export const appState = {
  windowLabel: "main",
  backendBaseUrl: DEFAULT_BACKEND_BASE_URL,
  windowStartedAt: 0,
  lastInteractionAt: 0,
  currentModelKey: "mao_pro_zh" as ModelKey,
  currentScale: 1,
  mainHidden: false,
  /** The active companion found at bootstrap or created at first run (character window). */
  bootstrapCompanion: null as CompanionProfile | null,
};

/** Notes user activity; proactive care holds back for two minutes after it. */
export function markUserActivity(): void {
  appState.lastInteractionAt = now();
}
