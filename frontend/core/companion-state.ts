// The companion's state in this window: the body attribute and the console
// line every window shows, and what a window adds to show it (the character's
// reactions, the chat's status line), registered by that window.
import { config } from "./config";
import { Listeners } from "./listeners";

export type CompanionState = "idle" | "listening" | "thinking" | "searching" | "composing" | "talking" | "sleeping";

const views = new Listeners<[state: string]>();

/** Adds a way of showing the state in this window; returns its removal. */
export function showStatesWith(view: (state: string) => void): () => void {
  return views.add(view);
}

/** The window's current state, as the body holds it. */
export function currentCompanionState(): string {
  return document.body?.dataset.companionState ?? "idle";
}

/** Makes a state visible: body attribute, console line, then each registered view. Never fails. */
export function setCompanionState(state: string): void {
  if (document.body) document.body.dataset.companionState = state;
  console.log(`COMPANION_STATE: ${state}`);
  views.each((view) => {
    try {
      view(state);
    } catch (error) {
      console.warn("Failed to show the companion state.", error);
    }
  });
}

/** Sleep time: the mode `sleep`, or a local hour from 23 to before 6. */
export function isSleepTime(now: Date): boolean {
  if (config.interaction_mode === "sleep") return true;
  const hour = now.getHours();
  return hour >= 23 || hour < 6;
}

/** Talking time of a reply: 90 ms per UTF-16 code unit, within 900..5000 ms. */
export function talkDurationMs(replyText: string): number {
  return Math.min(5000, Math.max(900, 90 * replyText.length));
}
