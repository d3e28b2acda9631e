// The companion state of this window: the body attribute, the console line,
// the action indicator with the character's small reaction, and the chat
// window's status line.
import { now } from "../../core/clock";
import { config } from "../../core/config";
import { live2dDebugState, lookAt, playRandomExpression, stageHasModel, stageSize, sway } from "./behaviour";

export type CompanionState = "idle" | "listening" | "thinking" | "searching" | "composing" | "talking" | "sleeping";

/** Status line text of each state; `idle` and unknown values hide the line. */
export const STATUS_TEXTS: Readonly<Record<string, string>> = {
  listening: "在听你说",
  thinking: "想一下",
  searching: "正在查询",
  composing: "整理回答",
  talking: "正在回复",
  sleeping: "安静休息中",
};

type VisualState = "sleeping" | "searching" | "composing" | "thinking";

/** The state whose indicator is shown, or null. */
let stateWithVisuals: VisualState | null = null;

export function getStateWithVisuals(): VisualState | null {
  return stateWithVisuals;
}

/** The window's current state, as the body holds it. */
export function currentCompanionState(): string {
  return document.body?.dataset.companionState ?? "idle";
}

export function showActionIndicator(text: string): void {
  const el = document.getElementById("action-indicator");
  if (!el) return;
  el.textContent = text;
  el.classList.add("visible");
}

export function hideActionIndicator(): void {
  document.getElementById("action-indicator")?.classList.remove("visible");
}

function glance(fx: number, fy: number, holdMs: number): void {
  const { width, height } = stageSize();
  lookAt(fx * width, fy * height, holdMs);
}

function stageReaction(state: string): void {
  const withModel = stageHasModel();
  switch (state) {
    case "sleeping":
      showActionIndicator("晚安模式");
      if (withModel) sway(-0.08, -10, 900);
      stateWithVisuals = "sleeping";
      return;
    case "searching":
      showActionIndicator("正在查询");
      if (withModel) {
        glance(0.58, 0.24, 900);
        void playRandomExpression().catch(() => undefined);
      }
      stateWithVisuals = "searching";
      return;
    case "composing":
      showActionIndicator("整理回答");
      if (withModel) {
        glance(0.46, 0.22, 900);
        sway(-0.1, -14, 700);
      }
      stateWithVisuals = "composing";
      return;
    case "thinking":
      showActionIndicator("想一下");
      if (withModel) sway(-0.12, -18, 760);
      stateWithVisuals = "thinking";
      return;
    default:
      if (stateWithVisuals !== null) {
        hideActionIndicator();
        stateWithVisuals = null;
      }
  }
}

function refreshStatusLine(state: string): void {
  const line = document.getElementById("chat-status");
  const text = document.getElementById("chat-status-text");
  if (!line || !text) return;
  const shown = Object.prototype.hasOwnProperty.call(STATUS_TEXTS, state) ? STATUS_TEXTS[state] : undefined;
  if (shown === undefined) {
    line.classList.remove("visible");
    return;
  }
  text.textContent = shown;
  line.classList.add("visible");
}

/** Makes a state visible: body attribute, console line, reaction, status line. Never fails. */
export function setCompanionState(state: string): void {
  if (document.body) document.body.dataset.companionState = state;
  console.log(`COMPANION_STATE: ${state}`);
  try {
    stageReaction(state);
  } catch (error) {
    console.warn("Failed to show the companion state on the character.", error);
  }
  refreshStatusLine(state);
}

/** Sleep time: the mode `sleep`, or a local hour from 23 to before 6. */
export function isSleepTime(now: Date): boolean {
  if (config.interaction_mode === "sleep") return true;
  const hour = now.getHours();
  return hour >= 23 || hour < 6;
}

/** Sets `sleeping` or `idle` by the time of day, unless the character is talking or already there. */
export function refreshIdleOrSleeping(at: Date = new Date(now())): void {
  const target = isSleepTime(at) ? "sleeping" : "idle";
  if (live2dDebugState.talkingActive) return;
  if (currentCompanionState() !== target) setCompanionState(target);
}
