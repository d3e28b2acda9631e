// Proactive care: once a minute the character window runs a fixed list of
// rules; each rule speaks at most once in its period (a day, a meal, a
// three-hour block), the periods used are kept in local storage, and at most
// one message is shown per run. Recent activity holds everything back.
import { appState, markUserActivity } from "../../core/app-state";
import { apiClient } from "../../core/backend";
import { now as clockNow } from "../../core/clock";
import { config } from "../../core/config";
import { logProductEvent } from "../../core/log";
import { windowOp } from "../../core/shell-client";
import { currentMotionProfile } from "../../core/catalog";
import { lookAt, playRandomMotion, stageHasModel } from "./behaviour";
import { setPendingChatSeed, showReactionBubble } from "./bubble";
import { stageSize } from "../../stage/stage-state";

export type ProactiveTrigger =
  | "care_followup"
  | "morning_greeting"
  | "night_greeting"
  | "long_work_session"
  | "meal_time"
  | "weather_update";

export const PROACTIVE_STATE_KEY = "nuvolet-proactive-state-v1";
export const PROACTIVE_INTERVAL_MS = 60_000;
export const QUIET_AFTER_ACTIVITY_MS = 120_000;
export const LONG_WORK_AFTER_MS = 4_500_000;
const WEATHER_LOCATION = "合肥";
export const WEATHER_FALLBACK = "我帮你看了一眼天气，今天出门前可以多留意一下温度。";

let proactiveInterval: ReturnType<typeof setInterval> | undefined;

/** The local calendar date of a time, YYYY-MM-DD: the day in which the rules' local hours lie. */
export function dayKey(time: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${String(time.getFullYear()).padStart(4, "0")}-${two(time.getMonth() + 1)}-${two(time.getDate())}`;
}

export function mealName(time: Date): "breakfast" | "lunch" | "dinner" {
  const h = time.getHours();
  if (h >= 7 && h < 10) return "breakfast";
  if (h >= 11 && h < 14) return "lunch";
  return "dinner";
}

export function proactiveText(trigger: ProactiveTrigger, time: Date): string {
  switch (trigger) {
    case "morning_greeting":
      return "早呀，今天也一起慢慢开始吧。";
    case "night_greeting":
      return "不早啦，忙完的话也记得早点休息。";
    case "long_work_session":
      return "你已经坐挺久啦，要不要起来活动一下？";
    case "meal_time":
      return time.getHours() < 14 ? "差不多到饭点了，记得照顾一下自己。" : "晚饭时间快到了，别让自己太晚吃饭哦。";
    default:
      return "我帮你看了一眼今天天气。";
  }
}

function readState(storage: Storage): Record<string, unknown> {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(PROACTIVE_STATE_KEY) ?? "");
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** Claims a trigger's period; false when it was claimed already. */
export function claimProactivePeriod(trigger: ProactiveTrigger, period: string, storage: Storage = localStorage): boolean {
  const state = readState(storage);
  if (state[trigger] === period) return false;
  state[trigger] = period;
  try {
    storage.setItem(PROACTIVE_STATE_KEY, JSON.stringify(state));
  } catch (error) {
    console.warn("Failed to store proactive state.", error);
  }
  return true;
}

/**
 * True when the chat window is showing. An open chat counts as activity, so
 * proactive care also waits two minutes after the chat was last seen open.
 */
async function chatWindowShowing(): Promise<boolean> {
  try {
    return (await windowOp<boolean>("isVisible", undefined, "chat")) === true;
  } catch {
    return false;
  }
}

export function proactiveGateOpen(now: number): boolean {
  if (config.proactive_mode === "quiet") return false;
  return now - appState.lastInteractionAt >= QUIET_AFTER_ACTIVITY_MS;
}

export async function fetchCareFollowup(): Promise<string | null> {
  const content = await apiClient.loadProactiveContent("proactive-followup", "Proactive followup failed");
  return typeof content === "string" && content.trim() !== "" ? content : null;
}

export async function fetchWeatherLine(): Promise<string> {
  const query = `?location=${encodeURIComponent(WEATHER_LOCATION)}`;
  const content = await apiClient.loadProactiveContent("proactive-weather", "Proactive weather failed", query);
  return typeof content === "string" && content !== "" ? content : WEATHER_FALLBACK;
}

/** One run of the rules; shows at most one message. */
export async function runProactiveRules(): Promise<void> {
  if (await chatWindowShowing()) markUserActivity();
  const nowMs = clockNow();
  if (!proactiveGateOpen(nowMs)) return;
  const time = new Date(nowMs);
  const h = time.getHours();
  const day = dayKey(time);
  const sinceStart = nowMs - appState.windowStartedAt;

  if (h >= 8 && h < 12 && claimProactivePeriod("care_followup", day)) {
    try {
      const text = await fetchCareFollowup();
      if (text) {
        await showProactiveMessage("care_followup", text);
        return;
      }
    } catch (error) {
      console.warn("Failed to fetch proactive care followup.", error);
    }
  }
  if (h >= 6 && h < 10 && claimProactivePeriod("morning_greeting", day)) {
    await showProactiveMessage("morning_greeting", proactiveText("morning_greeting", time));
    return;
  }
  if (h >= 21 && h < 24 && claimProactivePeriod("night_greeting", day)) {
    await showProactiveMessage("night_greeting", proactiveText("night_greeting", time));
    return;
  }
  if (sinceStart >= LONG_WORK_AFTER_MS && claimProactivePeriod("long_work_session", `${day}-${Math.floor(h / 3)}`)) {
    await showProactiveMessage("long_work_session", proactiveText("long_work_session", time));
    return;
  }
  if (((h >= 11 && h < 14) || (h >= 17 && h < 20)) && claimProactivePeriod("meal_time", `${day}-${mealName(time)}`)) {
    await showProactiveMessage("meal_time", proactiveText("meal_time", time));
    return;
  }
  if (h >= 7 && h < 9 && claimProactivePeriod("weather_update", day)) {
    try {
      await showProactiveMessage("weather_update", await fetchWeatherLine());
    } catch (error) {
      console.warn("Failed to fetch proactive weather line.", error);
    }
  }
}

function runSafely(): void {
  runProactiveRules().catch((error: unknown) => console.warn("Proactive care run failed.", error));
}

/** Starts the minute timer and runs the rules once at once. */
export function startProactiveScheduler(): void {
  if (proactiveInterval !== undefined) clearInterval(proactiveInterval);
  proactiveInterval = setInterval(runSafely, PROACTIVE_INTERVAL_MS);
  runSafely();
}

/** Shows one proactive message in the bubble and keeps it as the chat's seed. */
export async function showProactiveMessage(trigger: string, text: string): Promise<void> {
  setPendingChatSeed(text);
  showReactionBubble(text);
  if (stageHasModel()) {
    const { width, height } = stageSize();
    lookAt(0.5 * width, 0.24 * height, 1200);
  }
  await playRandomMotion(currentMotionProfile().greetGroups);
  logProductEvent("proactive_bubble_shown", { trigger, text });
}
