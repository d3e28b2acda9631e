// The character window while the shell's own backend comes up beside it: it
// asks again soon and quietly, then shows the character; a backend the shell
// could not have is said so and tried again after the usual pauses.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const state = vi.hoisted(() => ({
  status: { state: "starting", message: "", url: "http://127.0.0.1:8080" },
  up: false,
  attempts: 0,
  shown: [] as string[],
  stageStarts: 0,
  /** Whether the backend has proved itself: the shell then gives the secret. */
  proven: false,
  /** From which request for the secret on the backend has proved itself (0: never). */
  proofAt: 0,
  resolves: 0,
}));

vi.mock("../../core/roles", () => ({
  resolveBackendAccess: async () => {
    state.resolves += 1;
    if (state.proofAt > 0 && state.resolves >= state.proofAt) state.proven = true;
    if (state.proven) (await import("../../core/app-state")).appState.backendToken = "s3cret-0123456789abcdef";
  },
}));

vi.mock("../../core/desktop", async (original) => ({
  ...(await original<typeof import("../../core/desktop")>()),
  backendStatus: async () => ({ ...state.status }),
}));
vi.mock("../../core/imported-models", () => ({ refreshImportedModels: async () => {} }));
vi.mock("../../core/banner", () => ({
  clearBootstrapError: () => state.shown.push("clear"),
  showBootstrapError: (text: string) => state.shown.push(`error: ${text}`),
  showCalmNotice: (text: string) => state.shown.push(`notice: ${text}`),
}));
vi.mock("./companions", () => ({
  bootstrapActiveCompanion: async () => {
    state.attempts += 1;
    const { appState } = await import("../../core/app-state");
    if (!state.up && !(state.proven && appState.backendToken)) throw new Error("connection refused");
  },
  firstRunNeeded: false,
  hideFirstRunPanel: () => {},
  setupFirstRunPanel: () => {},
  showFirstRunPanel: () => {},
}));
vi.mock("../../stage/stage", () => ({
  setStageHooks: () => {},
  prepareStage: () => {},
  startStage: async () => {
    state.stageStarts += 1;
  },
}));
vi.mock("../../stage/stage-state", async (original) => ({
  ...(await original<typeof import("../../stage/stage-state")>()),
  stageState: { stageStarted: false },
}));
vi.mock("./companion-state", () => ({ refreshIdleOrSleeping: () => {}, showStatesOnCharacter: () => {} }));

import { BACKEND_RETRY_DELAYS_MS, BACKEND_STARTING_POLL_MS, BACKEND_STARTING_QUIET_MS, settleCompanion, stopBackendRetryForTests } from "./start";

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  Object.assign(state, { up: false, attempts: 0, shown: [], stageStarts: 0, proven: false, proofAt: 0, resolves: 0 });
  state.status = { state: "starting", message: "", url: "http://127.0.0.1:8080" };
});
afterEach(() => {
  stopBackendRetryForTests();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the character window at start-up", () => {
  it("asks again soon while the backend starts, quietly at first, and shows the character once it answers", async () => {
    await settleCompanion();
    await vi.advanceTimersByTimeAsync(BACKEND_STARTING_POLL_MS * 3);
    expect(state.attempts).toBe(4);
    expect(state.shown).toEqual([]);

    await vi.advanceTimersByTimeAsync(BACKEND_STARTING_QUIET_MS);
    expect(state.shown.at(-1)).toMatch(/^notice: /);

    state.up = true;
    state.status = { ...state.status, state: "started" };
    await vi.advanceTimersByTimeAsync(BACKEND_STARTING_POLL_MS);
    expect(state.stageStarts).toBe(1);
    expect(state.shown.at(-1)).toBe("clear");
  });

  it("says what the shell found when it could not have the backend, and waits the usual pause", async () => {
    state.status = { ...state.status, state: "conflict", message: "端口 8080 已被其他程序占用，伙伴服务无法启动" };
    await settleCompanion();
    expect(state.shown).toEqual([`error: ${state.status.message}`]);
    await vi.advanceTimersByTimeAsync(BACKEND_RETRY_DELAYS_MS[0] - 1);
    expect(state.attempts).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(state.attempts).toBe(2);
  });

  it("takes the secret as soon as the backend has proved itself and tries again at once", async () => {
    const { appState } = await import("../../core/app-state");
    appState.backendToken = "";
    state.status = { ...state.status, state: "external" };
    state.proofAt = 2;  // the proof lands after the window's first request for the secret
    await settleCompanion();
    expect(state.attempts).toBe(1);
    expect(appState.backendToken).toBe("s3cret-0123456789abcdef");
    await vi.advanceTimersByTimeAsync(0);
    expect(state.attempts).toBe(2);
    expect(state.stageStarts).toBe(1);
    appState.backendToken = "";
  });
});
