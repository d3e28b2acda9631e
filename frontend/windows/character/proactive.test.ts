// Local hours in these tests are those of a zone eight hours ahead of UTC.
process.env.TZ = "Asia/Shanghai";

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appState } from "../../core/app-state";
import { setClock } from "../../core/clock";
import { config, defaultConfig } from "../../core/config";
import {
  PROACTIVE_STATE_KEY,
  claimProactivePeriod,
  dayKey,
  fetchCareFollowup,
  fetchWeatherLine,
  mealName,
  proactiveText,
  runProactiveRules,
} from "./proactive";
import { pendingChatSeed, setPendingChatSeed } from "./bubble";

const chat = vi.hoisted(() => ({ chatWindowVisible: false }));
vi.mock("../../core/shell-client", async (orig) => ({
  ...(await orig<typeof import("../../core/shell-client")>()),
  windowOp: async (op: string, _args: unknown, label?: string) => {
    if (op === "isVisible" && label === "chat") return chat.chatWindowVisible;
    throw new Error(`unexpected ${op}`);
  },
}));

/** A local time in the +08:00 zone. */
function local(text: string): number {
  return Date.parse(`${text}+08:00`);
}

let clockMs = 0;
let backend: { followup: unknown; followupStatus: number; weather: unknown; weatherStatus: number };
let fetched: string[];
let shown: Array<{ trigger: string; text: string }>;

beforeEach(() => {
  localStorage.clear();
  Object.assign(config, defaultConfig());
  chat.chatWindowVisible = false;
  setPendingChatSeed(null);
  backend = { followup: { content: "" }, followupStatus: 200, weather: { content: "晴" }, weatherStatus: 200 };
  fetched = [];
  shown = [];
  setClock({ now: () => clockMs });
  vi.stubGlobal("fetch", async (url: string) => {
    fetched.push(url);
    const followup = url.includes("/proactive/followup");
    const status = followup ? backend.followupStatus : backend.weatherStatus;
    return new Response(JSON.stringify(followup ? backend.followup : backend.weather), { status });
  });
  vi.spyOn(console, "log").mockImplementation((line: unknown) => {
    const text = String(line);
    if (text.startsWith("PRODUCT_EVENT proactive_bubble_shown ")) {
      shown.push(JSON.parse(text.slice("PRODUCT_EVENT proactive_bubble_shown ".length)));
    }
  });
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  setClock(null);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function startWindowAt(ms: number) {
  appState.windowStartedAt = ms;
  appState.lastInteractionAt = ms;
}

async function runAt(ms: number) {
  clockMs = ms;
  await runProactiveRules();
}

describe("periods", () => {
  it.each([
    ["2025-03-14T00:00:00", "2025-03-14"],
    ["2025-03-14T07:30:00", "2025-03-14"],
    ["2025-03-14T08:00:00", "2025-03-14"],
    ["2025-03-14T23:59:59", "2025-03-14"],
    ["2025-01-01T05:00:00", "2025-01-01"],
  ])("the day key of local %s is the local date %s, whatever the UTC date", (time, key) => {
    expect(dayKey(new Date(local(time)))).toBe(key);
  });

  it.each([
    ["2025-03-14T12:30:00", "lunch", "差不多到饭点了，记得照顾一下自己。"],
    ["2025-03-14T17:05:00", "dinner", "晚饭时间快到了，别让自己太晚吃饭哦。"],
    ["2025-03-14T08:00:00", "breakfast", "差不多到饭点了，记得照顾一下自己。"],
  ])("at %s the meal is %s", (time, meal, text) => {
    const t = new Date(local(time));
    expect(mealName(t)).toBe(meal);
    expect(proactiveText("meal_time", t)).toBe(text);
  });

  it("claims a period once; unreadable state counts as empty", () => {
    localStorage.setItem(PROACTIVE_STATE_KEY, "not json");
    expect(claimProactivePeriod("meal_time", "2025-03-14-lunch")).toBe(true);
    expect(claimProactivePeriod("meal_time", "2025-03-14-lunch")).toBe(false);
    expect(claimProactivePeriod("meal_time", "2025-03-14-dinner")).toBe(true);
    localStorage.setItem(PROACTIVE_STATE_KEY, "[1,2]");
    expect(claimProactivePeriod("meal_time", "2025-03-14-dinner")).toBe(true);
    expect(JSON.parse(localStorage.getItem(PROACTIVE_STATE_KEY) as string)).toEqual({ meal_time: "2025-03-14-dinner" });
  });
});

describe("gate", () => {
  it("shows nothing within two minutes of the start or of a click", async () => {
    const start = local("2025-03-14T12:30:00");
    startWindowAt(start);
    await runAt(start + 60_000);
    expect(shown).toEqual([]);
    expect(localStorage.getItem(PROACTIVE_STATE_KEY)).toBeNull();
    appState.lastInteractionAt = start + 90_000;
    await runAt(start + 200_000);
    expect(shown).toEqual([]);
    await runAt(start + 210_000);
    expect(shown.map((s) => s.trigger)).toEqual(["meal_time"]);
  });

  it("stays silent and claims nothing in quiet mode", async () => {
    config.proactive_mode = "quiet";
    startWindowAt(0);
    await runAt(local("2025-03-14T12:30:00"));
    expect(shown).toEqual([]);
    expect(localStorage.getItem(PROACTIVE_STATE_KEY)).toBeNull();
  });

  it("holds back while the chat window shows, and two minutes after", async () => {
    const t = local("2025-03-14T12:30:00");
    startWindowAt(t - 3 * 60_000);
    chat.chatWindowVisible = true;
    await runAt(t);
    await runAt(t + 60_000);
    chat.chatWindowVisible = false;
    await runAt(t + 120_000);
    expect(shown).toEqual([]);
    await runAt(t + 180_000);
    expect(shown.map((s) => s.trigger)).toEqual(["meal_time"]);
  });
});

describe("rules", () => {
  it("a new day at 08:30 after 75 minutes: one message per run, in rule order", async () => {
    backend.followup = { content: "昨天的事情怎么样了？" };
    const t = local("2025-03-14T08:30:00");
    startWindowAt(t - 80 * 60_000);
    for (let i = 0; i < 5; i++) await runAt(t + i * 60_000);
    expect(shown.map((s) => s.trigger)).toEqual(["care_followup", "morning_greeting", "long_work_session", "weather_update"]);
    expect(shown[0]?.text).toBe("昨天的事情怎么样了？");
    expect(shown[3]?.text).toBe("晴");
    expect(fetched.filter((u) => u.includes("weather"))).toEqual([
      `${appState.backendBaseUrl}/proactive/weather?location=%E5%90%88%E8%82%A5`,
    ]);
    expect(pendingChatSeed).toBe("晴");
  });

  it("a blank follow-up uses its period and the morning greeting comes in the same run", async () => {
    const t = local("2025-03-14T09:10:00");
    startWindowAt(t - 3 * 60_000);
    await runAt(t);
    expect(shown).toEqual([{ trigger: "morning_greeting", text: "早呀，今天也一起慢慢开始吧。" }]);
    await runAt(t + 60_000);
    expect(fetched.filter((u) => u.includes("followup"))).toHaveLength(1);
  });

  it("a failed follow-up is logged and the later rules go on", async () => {
    backend.followupStatus = 500;
    const t = local("2025-03-14T09:10:00");
    startWindowAt(t - 3 * 60_000);
    await runAt(t);
    expect(console.warn).toHaveBeenCalledWith("Failed to fetch proactive care followup.", expect.any(Error));
    expect(shown.map((s) => s.trigger)).toEqual(["morning_greeting"]);
  });

  it("the morning greeting and the weather line come once a morning, across 08:00 (midnight UTC)", async () => {
    const t = local("2025-03-14T07:30:00");
    startWindowAt(t - 3 * 60_000);
    await runAt(t);
    await runAt(t + 60_000);
    await runAt(local("2025-03-14T08:05:00"));
    await runAt(local("2025-03-14T08:06:00"));
    await runAt(local("2025-03-14T08:07:00"));
    expect(shown.map((s) => s.trigger)).toEqual(["morning_greeting", "weather_update"]);
  });

  it("the long-work nudge comes once per local three-hour block", async () => {
    const start = local("2025-03-14T14:00:00");
    startWindowAt(start);
    const times = ["15:20", "15:21", "16:59", "17:00", "17:01"].map((hm) => local(`2025-03-14T${hm}:00`));
    for (const t of times) await runAt(t);
    // 15:00-17:59 is block 5: one nudge at 15:20; at 17:00 the block is used, so dinner comes instead.
    expect(shown.map((s) => s.trigger)).toEqual(["long_work_session", "meal_time"]);
    await runAt(local("2025-03-14T18:10:00"));
    expect(shown.map((s) => s.trigger)).toEqual(["long_work_session", "meal_time", "long_work_session"]);
  });

  it("a restart within the day key shows no second morning greeting", async () => {
    const t = local("2025-03-14T09:00:00");
    startWindowAt(t - 3 * 60_000);
    await runAt(t);
    startWindowAt(t + 60_000);
    await runAt(t + 4 * 60_000);
    expect(shown.map((s) => s.trigger)).toEqual(["morning_greeting"]);
  });
});

describe("backend lines", () => {
  it("yields the follow-up untrimmed, nothing for a blank one, and fails on a bad status", async () => {
    backend.followup = { content: "  嗨  " };
    expect(await fetchCareFollowup()).toBe("  嗨  ");
    backend.followup = { content: "   " };
    expect(await fetchCareFollowup()).toBeNull();
    backend.followupStatus = 503;
    await expect(fetchCareFollowup()).rejects.toThrow("Proactive followup failed: 503");
  });

  it("falls back to the fixed weather text for an empty line", async () => {
    backend.weather = { content: "" };
    expect(await fetchWeatherLine()).toBe("我帮你看了一眼天气，今天出门前可以多留意一下温度。");
    backend.weatherStatus = 404;
    await expect(fetchWeatherLine()).rejects.toThrow("Proactive weather failed: 404");
  });
});
