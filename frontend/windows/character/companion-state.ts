// How the character window shows the companion state: the action indicator
// with the character's small reaction, and the idle or sleeping state by the
// time of day.
import { now } from "../../core/clock";
import { currentCompanionState, isSleepTime, setCompanionState, showStatesWith } from "../../core/companion-state";
import { live2dDebugState, lookAt, playRandomExpression, stageHasModel, stageSize, sway } from "./behaviour";

type VisualState = "sleeping" | "searching" | "composing" | "thinking";

/** The state whose indicator is shown, or null. */
let stateWithVisuals: VisualState | null = null;

export function getStateWithVisuals(): VisualState | null {
  return stateWithVisuals;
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

/** Shows each state of this window on the character; returns the removal. */
export function showStatesOnCharacter(): () => void {
  return showStatesWith(stageReaction);
}

/** Sets `sleeping` or `idle` by the time of day, unless the character is talking or already there. */
export function refreshIdleOrSleeping(at: Date = new Date(now())): void {
  const target = isSleepTime(at) ? "sleeping" : "idle";
  if (live2dDebugState.talkingActive) return;
  if (currentCompanionState() !== target) setCompanionState(target);
}
