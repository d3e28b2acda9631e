// Per-window state that several modules read: the window label, the backend
// base URL and secret, activity times, the current model key and scale, and the hidden
// flag of the character window. Each window holds its own copy.
import type { CompanionProfile } from "./api-client";
import { now } from "./clock";
import { DEFAULT_BACKEND_URL, DEFAULT_MODEL_KEY } from "./defaults";

export type ModelKey = string;

export const appState = {
  windowLabel: "main",
  backendBaseUrl: DEFAULT_BACKEND_URL,
  /** The secret the backend asks of every request, as the shell gave it ("" when it gave none). */
  backendToken: "",
  windowStartedAt: 0,
  lastInteractionAt: 0,
  currentModelKey: DEFAULT_MODEL_KEY as ModelKey,
  currentScale: 1,
  mainHidden: false,
  /** The active companion found at bootstrap or created at first run (character window). */
  bootstrapCompanion: null as CompanionProfile | null,
};

/** Notes user activity; proactive care holds back for two minutes after it. */
export function markUserActivity(): void {
  appState.lastInteractionAt = now();
}
