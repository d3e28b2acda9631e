// Window roles in happy-dom: the document's markup, a fake shell bridge, and
// the modules that the role start-ups call replaced by recorders, so the
// order and the guards of each start-up can be read off one log.
import { readFileSync } from "node:fs";
import path from "node:path";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShellBridge, invokedCommands, type FakeShellState } from "../tests/support/fake-shell-bridge";

const { log, rec, flags } = vi.hoisted(() => {
  const log: string[] = [];
  const flags = { firstRun: false, failAt: "" };
  const rec =
    (name: string, result?: unknown) =>
    (..._args: unknown[]) => {
      log.push(name);
      if (flags.failAt === name) return Promise.reject(new Error(`${name} broke`));
      return result;
    };
  return { log, rec, flags };
});

vi.mock("./windows/chat/chat", () => ({
  closeChat: rec("closeChat"),
  sendChatMessage: rec("sendChatMessage", Promise.resolve()),
  appendChatMessage: vi.fn((role: string, text: string) => log.push(`appendChatMessage:${role}:${text}`)),
  refreshChatTitle: rec("refreshChatTitle"),
  restoreChatHistory: rec("restoreChatHistory", Promise.resolve()),
}));
vi.mock("./windows/character/companion-sync", () => ({
  listenForCompanionEvents: vi.fn(() => log.push("listenForCompanionEvents:main")),
}));
vi.mock("./windows/character/companion-state", () => ({
  refreshIdleOrSleeping: rec("refreshIdleOrSleeping"),
  showStatesOnCharacter: () => () => undefined,
}));
vi.mock("./windows/character/companions", () => ({
  bootstrapActiveCompanion: rec("bootstrapActiveCompanion", Promise.resolve()),
  get firstRunNeeded() {
    return flags.firstRun;
  },
  hideFirstRunPanel: rec("hideFirstRunPanel"),
  setupFirstRunPanel: rec("setupFirstRunPanel"),
  showFirstRunPanel: rec("showFirstRunPanel"),
}));
vi.mock("./core/banner", () => ({
  clearBootstrapError: rec("clearBootstrapError"),
  showBootstrapError: vi.fn((text: string) => log.push(`showBootstrapError:${text}`)),
  showCalmNotice: vi.fn((text: string) => log.push(`showCalmNotice:${text}`)),
}));
vi.mock("./core/imported-models", () => ({ refreshImportedModels: rec("refreshImportedModels", Promise.resolve([])) }));
vi.mock("./windows/character/proactive", () => ({ startProactiveScheduler: rec("startProactiveScheduler") }));
vi.mock("./windows/character/open-windows", () => ({
  openChat: rec("openChat", Promise.resolve()),
  openSettings: rec("openSettings"),
  openModelPicker: rec("openModelPicker"),
}));
vi.mock("./windows/character/model-switch", () => ({
  listenForModelSwitchRequests: rec("listenForModelSwitchRequests"),
}));
vi.mock("./windows/settings/settings-window", () => ({
  adoptStoredScale: rec("adoptStoredScale"),
  closeSettings: rec("closeSettings"),
  loadDataDirInfo: rec("loadDataDirInfo", Promise.resolve()),
  refreshCompanionSummary: rec("refreshCompanionSummary"),
  refreshDataDirInput: rec("refreshDataDirInput"),
  refreshDataDirVisibility: rec("refreshDataDirVisibility"),
  refreshScaleControls: rec("refreshScaleControls"),
  refreshSettingsForm: rec("refreshSettingsForm"),
  renderMemoryList: rec("renderMemoryList", Promise.resolve()),
  setupDataDirControls: rec("setupDataDirControls"),
  setupScaleControls: rec("setupScaleControls"),
  setupSettingsFields: rec("setupSettingsFields"),
}));
vi.mock("./windows/settings/companion-list", () => ({
  redrawCompanionList: rec("redrawCompanionList"),
  refreshCompanionList: rec("refreshCompanionList", Promise.resolve()),
  setupCompanionControls: () => undefined,
}));
vi.mock("./windows/settings/voice-options", () => ({
  loadVoiceList: () => Promise.resolve(),
  refreshVoiceOptions: () => undefined,
  setupVoiceOptions: () => undefined,
}));
vi.mock("./windows/model/model-picker", () => ({
  closeModelPicker: rec("closeModelPicker"),
  modelTableChanged: rec("modelTableChanged", Promise.resolve()),
  refreshModelList: rec("refreshModelList", Promise.resolve()),
}));
vi.mock("./windows/character/scale", () => ({ listenForScaleChanges: rec("listenForScaleChanges") }));
vi.mock("./stage/stage", () => ({
  setStageHooks: () => undefined,
  prepareStage: () => undefined,
  startStage: rec("startStage", Promise.resolve()),
}));
vi.mock("./windows/character/touch", () => ({ setupHitArea: rec("setupHitArea") }));

const markup = readFileSync(path.resolve(__dirname, "../index.html"), "utf8");
const bodyMarkup = markup.slice(markup.indexOf("<body"), markup.indexOf("</body>")).replace(/<script[\s\S]*?<\/script>/g, "");

let shell: FakeShellState;

async function loadRoles(label: string, options: Parameters<typeof installFakeShellBridge>[0] = {}) {
  document.body.innerHTML = bodyMarkup.replace(/^<body[^>]*>/, "");
  document.body.removeAttribute("data-window-label");
  shell = installFakeShellBridge({ label, ...options });
  vi.resetModules();
  const core = await import("./core/roles");
  const table = await import("./role-table");
  const roles = {
    runCommonStartup: () => core.runCommonStartup(table.ROLE_STARTS),
    resolveBackendBaseUrl: core.resolveBackendBaseUrl,
    resolveBackendAccess: core.resolveBackendAccess,
    installInputRules: () => table.installDocumentInputRules(),
  };
  const appState = (await import("./core/app-state")).appState;
  const client = await import("./core/shell-client");
  return { roles, appState, client };
}

const tick = () => new Promise((r) => setTimeout(r, 5));

/** The character window's steps once the backend answers: companion found, stage started. */
const SETTLED = [
  "refreshImportedModels",
  "bootstrapActiveCompanion",
  "clearBootstrapError",
  "refreshIdleOrSleeping",
  "hideFirstRunPanel",
  "startStage",
];

// The first import transforms the whole document; later ones reuse that work.
beforeAll(async () => {
  await import("./role-table");
}, 60_000);

beforeEach(() => {
  log.length = 0;
  flags.firstRun = false;
  flags.failAt = "";
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("role start-ups", () => {
  it("the chat window starts in its order and registers its listener", async () => {
    const { roles, client } = await loadRoles("chat");
    expect(await roles.runCommonStartup()).toBe("chat");
    expect(log).toEqual(["refreshChatTitle", "restoreChatHistory"]);
    expect(document.body.dataset.windowLabel).toBe("chat");
    expect(document.getElementById("chat-window")!.classList.contains("visible")).toBe(true);
    expect(client.registeredEvents()).toEqual(["frontend-file-changed", "backend-ready", "chat-open-requested", "companion-switched"]);
    expect(invokedCommands(shell)).toEqual([
      "get_backend_token",
      "get_backend_base_url",
      "load_frontend_memory_file",
      "load_frontend_history_file",
      "load_frontend_config_file",
    ]);
  });

  it("a failed history restore is a warning and the listener still exists", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    flags.failAt = "restoreChatHistory";
    const { roles, client } = await loadRoles("chat");
    await roles.runCommonStartup();
    expect(warn).toHaveBeenCalledWith("Failed to load chat history for standalone chat window.", expect.any(Error));
    expect(client.listenerCount("chat-open-requested")).toBe(1);
  });

  it("the settings window shows its panel and listens for the other windows", async () => {
    const { roles, client } = await loadRoles("settings");
    expect(await roles.runCommonStartup()).toBe("settings");
    expect(document.getElementById("settings-panel")!.classList.contains("visible")).toBe(true);
    expect(client.registeredEvents()).toEqual([
      "frontend-file-changed",
      "backend-ready",
      "scale-updated",
      "companion-created",
      "settings-open-requested",
      "models-changed",
    ]);
  });

  it("the settings window's guarded block stops at the first failure and the start-up goes on", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    flags.failAt = "refreshCompanionList";
    const { roles, client } = await loadRoles("settings");
    await roles.runCommonStartup();
    expect(log).not.toContain("renderMemoryList");
    expect(warn).toHaveBeenCalledWith("Failed to initialize standalone settings window.", expect.any(Error));
    expect(client.listenerCount("scale-updated")).toBe(1);
    // It tries the backend again a little later; not within this test.
    (await import("./windows/settings/start")).stopBackendWaitForTests();
  });

  it("the model window builds its list and listens for dropped files, openings, switches and companions", async () => {
    const { roles, client } = await loadRoles("model");
    expect(await roles.runCommonStartup()).toBe("model");
    expect(log).toEqual(["refreshModelList"]);
    expect(document.getElementById("model-panel")!.classList.contains("visible")).toBe(true);
    expect(client.registeredEvents()).toEqual([
      "frontend-file-changed",
      "backend-ready",
      "files-dropped",
      "model-open-requested",
      "model-switched",
      "companion-switched",
    ]);
    document.querySelector<HTMLElement>(".model-close-btn")!.click();
    expect(log.at(-1)).toBe("closeModelPicker");
  });

  it.each([
    { label: "main", failAt: "" },
    { label: "chat", failAt: "" },
    { label: "settings", failAt: "" },
    { label: "model", failAt: "" },
    { label: "main", failAt: "startStage" },
    { label: "chat", failAt: "restoreChatHistory" },
  ])("the $label window tells the shell it has started once its start-up is over (failing at '$failAt')", async ({ label, failAt }) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    flags.failAt = failAt;
    const { roles, client } = await loadRoles(label);
    let seenWhenStarted: { steps: string[]; events: string[] } | null = null;
    const bridge = window.webkit!.messageHandlers!.nuvolet!;
    const post = bridge.postMessage.bind(bridge);
    bridge.postMessage = (message: unknown) => {
      if ((message as { type?: string }).type === "started") {
        seenWhenStarted = { steps: [...log], events: client.registeredEvents() };
      }
      return post(message);
    };
    await roles.runCommonStartup().catch(() => undefined);
    await tick();
    expect(shell.calls.filter((c) => c.type === "started")).toHaveLength(1);
    // Every listener is in place and every step has run when the held events are let through.
    expect(seenWhenStarted).toEqual({ steps: log, events: client.registeredEvents() });
    if (failAt) expect(log).toContain(failAt);
    (await import("./windows/settings/start")).stopBackendWaitForTests();
  });

  it.each(["main", "pet", ""])("label %j runs the character window's start-up", async (label) => {
    const { roles, appState } = await loadRoles(label);
    expect(await roles.runCommonStartup()).toBe("main");
    expect(log).toEqual([
      "setupHitArea",
      "setupFirstRunPanel",
      "listenForCompanionEvents:main",
      "listenForModelSwitchRequests",
      "listenForScaleChanges",
      "startProactiveScheduler",
      "refreshIdleOrSleeping",
      "clearBootstrapError",
      ...SETTLED,
    ]);
    expect(document.querySelector('[data-action="hide"]')!.textContent).toBe("🙈 隐藏");
    expect(appState.windowStartedAt).toBeGreaterThan(0);
    expect(appState.lastInteractionAt).toBe(appState.windowStartedAt);
  });

  it("a first run shows the panel after the listeners and does not start the stage", async () => {
    flags.firstRun = true;
    const { roles } = await loadRoles("main");
    await roles.runCommonStartup();
    expect(log.slice(-2)).toEqual(["refreshIdleOrSleeping", "showFirstRunPanel"]);
    expect(log).not.toContain("startStage");
    // The panel is all the window shows: the other windows' documents need not wait for a model.
    expect(invokedCommands(shell)).toContain("character_ready");
  });

  it("a backend that is not up yet: one calm line, listeners in place, tries again with growing pauses, then recovers", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    try {
      const error = vi.spyOn(console, "error").mockImplementation(() => {});
      flags.failAt = "refreshImportedModels";
      const { roles } = await loadRoles("main");
      await roles.runCommonStartup();
      expect(error).toHaveBeenCalledWith("Failed to determine companion bootstrap state.", expect.any(Error));
      expect(log).toEqual(expect.arrayContaining(["startProactiveScheduler", "listenForModelSwitchRequests", "listenForScaleChanges"]));
      expect(log.slice(-2)).toEqual(["hideFirstRunPanel", "showCalmNotice:正在等待伙伴服务启动，连上后会自动出现…"]);
      expect(log.join()).not.toContain("showBootstrapError");

      const attempts = () => log.filter((l) => l === "refreshImportedModels").length;
      // Pauses of 2, 3, 5, 8 and then 10 s each.
      const pauses = [2_000, 3_000, 5_000, 8_000, 10_000, 10_000];
      for (const [i, pause] of pauses.entries()) {
        await vi.advanceTimersByTimeAsync(pause - 1);
        expect(attempts()).toBe(i + 1);
        await vi.advanceTimersByTimeAsync(1);
        expect(attempts()).toBe(i + 2);
      }
      expect(error).toHaveBeenCalledTimes(1);

      flags.failAt = "";
      await vi.advanceTimersByTimeAsync(10_000);
      expect(log.slice(-SETTLED.length)).toEqual(SETTLED);
      await vi.advanceTimersByTimeAsync(60_000);
      expect(log.filter((l) => l === "bootstrapActiveCompanion")).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("reads the record before proactive care and the sleep check run, so quiet and sleep modes hold from the start", async () => {
    const { roles } = await loadRoles("main", { files: { config: JSON.stringify({ interaction_mode: "sleep", proactive_mode: "quiet" }) } });
    const handler = (window as unknown as { webkit: { messageHandlers: { nuvolet: { postMessage(m: unknown): unknown } } } }).webkit
      .messageHandlers.nuvolet;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (message: unknown) => {
      const cmd = (message as { cmd?: string }).cmd;
      if (cmd === "load_frontend_config_file") log.push(cmd);
      return post(message);
    };
    await roles.runCommonStartup();
    const first = (name: string) => log.indexOf(name);
    expect(first("load_frontend_config_file")).toBeGreaterThanOrEqual(0);
    expect(first("load_frontend_config_file")).toBeLessThan(first("startProactiveScheduler"));
    expect(first("load_frontend_config_file")).toBeLessThan(first("refreshIdleOrSleeping"));
    expect(first("load_frontend_config_file")).toBeLessThan(first("refreshImportedModels"));
  });
});

describe("backend base URL", () => {
  it.each([
    ["  http://10.0.0.2:9000  ", "http://10.0.0.2:9000"],
    ["   ", "http://127.0.0.1:8080"],
    ["", "http://127.0.0.1:8080"],
  ])("the shell's %j gives %j", async (answer, expected) => {
    const { roles, appState } = await loadRoles("chat", { backendBaseUrl: answer });
    await roles.resolveBackendBaseUrl();
    expect(appState.backendBaseUrl).toBe(expected);
  });

  it("a blank answer keeps the current value; a failure restores the default", async () => {
    const { roles, appState } = await loadRoles("chat", { backendBaseUrl: " " });
    appState.backendBaseUrl = "http://kept:1";
    await roles.resolveBackendBaseUrl();
    expect(appState.backendBaseUrl).toBe("http://kept:1");
    shell.fail.push("get_backend_base_url");
    await roles.resolveBackendBaseUrl();
    expect(appState.backendBaseUrl).toBe("http://127.0.0.1:8080");
  });
});

describe("the backend's secret", () => {
  it("is taken from the shell; a failure leaves none and logs no secret", async () => {
    const { roles, appState } = await loadRoles("chat", { backendToken: "s3cret-0123456789abcdef" });
    await roles.resolveBackendAccess();
    expect(appState.backendToken).toBe("s3cret-0123456789abcdef");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    shell.fail.push("get_backend_token");
    await roles.resolveBackendAccess();
    expect(appState.backendToken).toBe("");
    expect(warn).toHaveBeenCalledTimes(1);
    expect(JSON.stringify(warn.mock.calls)).not.toContain("s3cret");
    await roles.resolveBackendAccess({ quiet: true });
    expect(warn).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });

  it("comes with the address the shell gives with it, and again once the backend is ready", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { roles, appState } = await loadRoles("chat", { backendToken: "s3cret-0123456789abcdef" });
    // The backend has not proved itself yet: the window has the configured address and no secret.
    shell.fail.push("get_backend_token");
    await roles.runCommonStartup();
    expect(appState.backendToken).toBe("");
    expect(appState.backendBaseUrl).toBe("http://127.0.0.1:8080");
    // The shell started it elsewhere (another program holds 8080) and it proved itself there.
    shell.fail.length = 0;
    shell.backendBaseUrl = "http://127.0.0.1:41234";
    shell.deliver("backend-ready", { url: "http://127.0.0.1:41234" }, "shell");
    await tick();
    expect(appState.backendBaseUrl).toBe("http://127.0.0.1:41234");
    expect(appState.backendToken).toBe("s3cret-0123456789abcdef");
  });
});

describe("chat-open-requested", () => {
  const windowOps = () => shell.calls.filter((c) => c.type === "window").map((c) => c.op);

  it.each([
    [{ seed: "早上好呀" }, ["appendChatMessage:assistant:早上好呀"]],
    [{ seed: "" }, []],
    [null, []],
    ["text", []],
  ])("payload %j", async (payload, expected) => {
    // Greeted before: the seed alone is said.
    const { roles } = await loadRoles("chat", { files: { config: '{"chat_greeted":true}' } });
    await roles.runCommonStartup();
    log.length = 0;
    shell.deliver("chat-open-requested", payload, "main");
    await tick();
    expect(log).toEqual(expected);
    expect(windowOps()).toEqual(["show", "setFocus"]);
  });

  it("a failing show ends the handler without focusing", async () => {
    const { roles } = await loadRoles("chat", { fail: ["window:show"] });
    await roles.runCommonStartup();
    shell.deliver("chat-open-requested", null, "main");
    await tick();
    expect(windowOps()).toEqual(["show"]);
  });
});

describe("another window's saves reach this window", () => {
  const changed = (file: string, writer: string) => ({ file, writer });

  it("the chat window retitles itself after the settings window saved a new name", async () => {
    const { roles } = await loadRoles("chat", { files: { config: JSON.stringify({ character_name: "小艾" }) } });
    await roles.runCommonStartup();
    const { config } = await import("./core/config");
    log.length = 0;
    shell.files.config = JSON.stringify({ character_name: "团子" });
    shell.deliver("frontend-file-changed", changed("config", "settings"), "settings");
    await vi.waitFor(() => expect(log).toEqual(["refreshChatTitle"]));
    expect(config.character_name).toBe("团子");
  });

  it("the chat window ignores its own announcement and other files", async () => {
    const { roles } = await loadRoles("chat");
    await roles.runCommonStartup();
    log.length = 0;
    shell.deliver("frontend-file-changed", changed("config", "chat"), "chat");
    shell.deliver("frontend-file-changed", changed("history", "settings"), "settings");
    await tick();
    expect(log).toEqual([]);
  });

  it("the settings window re-renders its memory list after the chat window remembered something", async () => {
    const { roles } = await loadRoles("settings");
    await roles.runCommonStartup();
    const { getLocalMemory } = await import("./core/memory");
    log.length = 0;
    const item = { id: "1-abc", content: "我周五要交报告", scope: "long_term", created_at: "2026-03-14T09:00:00.000Z" };
    shell.files.memory = JSON.stringify([item]);
    shell.deliver("frontend-file-changed", changed("memory", "chat"), "chat");
    await vi.waitFor(() => expect(log).toEqual(["renderMemoryList"]));
    expect(getLocalMemory().map((m) => m.content)).toEqual(["我周五要交报告"]);
  });

  it("the settings window re-renders the list and its label after the character window saved the record", async () => {
    const { roles } = await loadRoles("settings");
    await roles.runCommonStartup();
    log.length = 0;
    shell.files.config = JSON.stringify({ character_type: "hiyori_pro_zh" });
    shell.deliver("frontend-file-changed", changed("config", "main"), "main");
    await vi.waitFor(() =>
      expect(log).toEqual(["refreshCompanionSummary", "refreshSettingsForm", "redrawCompanionList", "adoptStoredScale", "refreshScaleControls", "renderMemoryList"]),
    );
  });
});

describe("scale-updated", () => {
  it.each([
    [{ scale: 1.4 }, 1.4, 1],
    [{ scale: "1.4" }, 1, 0],
    [{ scale: Number.NaN }, 1, 0],
    [null, 1, 0],
  ])("payload %j sets scale %f", async (payload, scale, refreshes) => {
    const { roles, appState } = await loadRoles("settings");
    await roles.runCommonStartup();
    log.length = 0;
    shell.deliver("scale-updated", payload, "main");
    expect(appState.currentScale).toBe(scale);
    expect(log.filter((l) => l === "refreshScaleControls")).toHaveLength(refreshes);
  });
});

describe("context menu", () => {
  function sizeMenu(width: number, height: number) {
    const menu = document.getElementById("context-menu")!;
    menu.getBoundingClientRect = () => ({ width, height, x: 0, y: 0, top: 0, left: 0, right: width, bottom: height, toJSON: () => ({}) });
    return menu;
  }
  function viewport(width: number, height: number) {
    Object.defineProperty(window, "innerWidth", { value: width, configurable: true });
    Object.defineProperty(window, "innerHeight", { value: height, configurable: true });
  }

  it.each([
    [400, 600, 20, 30, 20, 30],
    [400, 600, 390, 590, 232, 392],
    [400, 600, 2, 3, 8, 8],
    [150, 100, 60, 60, 8, 8],
  ])("window %ix%i, pointer (%i, %i) places it at (%i, %i)", async (w, h, x, y, left, top) => {
    const { roles: _r } = await loadRoles("main");
    const { showContextMenu } = await import("./windows/character/context-menu");
    viewport(w, h);
    const menu = sizeMenu(160, 200);
    showContextMenu(x, y);
    expect([menu.style.left, menu.style.top]).toEqual([`${left}px`, `${top}px`]);
    expect(menu.classList.contains("visible")).toBe(true);
  });

  it("items run their actions; hide changes its label once", async () => {
    const logLines = vi.spyOn(console, "log").mockImplementation(() => {});
    const { roles, appState } = await loadRoles("main");
    await roles.runCommonStartup();
    log.length = 0;
    const item = (a: string) => document.querySelector<HTMLElement>(`[data-action="${a}"]`)!;
    item("model-picker").click();
    item("settings").click();
    item("hide").click();
    item("quit").click();
    await tick();
    expect(log).toEqual(["openModelPicker", "openSettings"]);
    expect(item("hide").textContent).toBe("👁 显示");
    expect(appState.mainHidden).toBe(true);
    expect(invokedCommands(shell).filter((c) => !c.endsWith("_config_file")).slice(-2)).toEqual(["hide_main_window", "quit_app"]);
    // The first hiding ever says how to bring the character back; a second says nothing.
    const { HIDE_HINT_TEXT } = await import("./windows/character/context-menu");
    const { config } = await import("./core/config");
    const hints = () => shell.calls.filter((c) => c.type === "dialog" && c.op === "message").map((c) => (c.args as { message: string }).message);
    expect(hints()).toEqual([HIDE_HINT_TEXT]);
    expect(HIDE_HINT_TEXT).toMatch(/托盘.*再次启动 Nuvolet/);
    item("hide").click();
    await tick();
    expect(hints()).toHaveLength(1);
    expect(config.hide_hint_shown).toBe(true);
    expect(logLines).toHaveBeenCalledWith("⚙️ 打开设置");
    expect(logLines).toHaveBeenCalledWith("❌ 退出应用");
  });

  it("document input rules: right click shows, outside click hides, menu clicks and right pointer-downs do not", async () => {
    const { roles } = await loadRoles("main");
    roles.installInputRules();
    const menu = sizeMenu(160, 200);
    const ctx = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 30, clientY: 40 });
    document.getElementById("character-hit-area")!.dispatchEvent(ctx);
    expect(ctx.defaultPrevented).toBe(true);
    expect(menu.classList.contains("visible")).toBe(true);

    menu.querySelector(".separator")!.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    expect(menu.classList.contains("visible")).toBe(true);
    document.body.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 2 }));
    expect(menu.classList.contains("visible")).toBe(true);
    document.body.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0 }));
    expect(menu.classList.contains("visible")).toBe(false);
    menu.classList.add("visible");
    document.body.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    expect(menu.classList.contains("visible")).toBe(false);
  });

  it("Enter sends from the chat input only; Shift+Enter keeps the new line", async () => {
    const { roles } = await loadRoles("chat");
    roles.installInputRules();
    const input = document.getElementById("chat-input") as HTMLTextAreaElement;
    const press = (el: HTMLElement, shiftKey: boolean) => {
      el.focus();
      const e = new KeyboardEvent("keydown", { key: "Enter", shiftKey, bubbles: true, cancelable: true });
      el.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(press(input, false)).toBe(true);
    expect(press(input, true)).toBe(false);
    expect(press(document.getElementById("data-dir-input")!, false)).toBe(false);
    expect(log.filter((l) => l === "sendChatMessage")).toHaveLength(1);
  });

  // An input method confirms its candidate with Enter. Browsers mark that key
  // in different ways: isComposing during the composition, key code 229 for a
  // key the input method took (WebKit ends the composition before that keydown).
  type Step = ["start" | "update" | "end"] | ["key", KeyboardEventInit & { keyCode?: number }];
  const compositions: Array<{ name: string; steps: Step[]; sends: number }> = [
    {
      name: "Enter confirming a candidate while composing",
      steps: [["start"], ["update"], ["key", { isComposing: true }], ["end"]],
      sends: 0,
    },
    {
      name: "Enter taken by the input method after the composition ended (key code 229)",
      steps: [["start"], ["update"], ["end"], ["key", { keyCode: 229 }]],
      sends: 0,
    },
    {
      name: "Enter during a composition whose keydown is not marked",
      steps: [["start"], ["update"], ["key", {}]],
      sends: 0,
    },
    {
      name: "Enter after the composition ended and its candidate was taken",
      steps: [["start"], ["end"], ["key", { keyCode: 229 }], ["key", {}]],
      sends: 1,
    },
  ];
  it.each(compositions)("$name sends $sends message(s)", async ({ steps, sends }) => {
    const { roles } = await loadRoles("chat");
    roles.installInputRules();
    const input = document.getElementById("chat-input") as HTMLTextAreaElement;
    input.focus();
    for (const step of steps) {
      if (step[0] === "key") {
        const { keyCode, ...init } = step[1];
        const e = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true, ...init });
        if (keyCode !== undefined) Object.defineProperty(e, "keyCode", { value: keyCode });
        input.dispatchEvent(e);
      } else {
        input.dispatchEvent(new CompositionEvent(`composition${step[0]}`, { bubbles: true, data: "你好" }));
      }
    }
    expect(log.filter((l) => l === "sendChatMessage")).toHaveLength(sends);
  });
});

describe("dragging a panel window by its header", () => {
  const drags = () => shell.calls.filter((c) => c.type === "window" && c.op === "startDragging").length;

  it.each([
    [".chat-header-main", 0, 1],
    ["#chat-title", 0, 1],
    [".close-btn", 0, 0],
    [".chat-header-main", 2, 0],
  ])("pointer-down on %s with button %i starts %i drags", async (selector, button, expected) => {
    const { roles } = await loadRoles("chat");
    await roles.runCommonStartup();
    document.querySelector(selector)!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button }));
    expect(drags()).toBe(expected);
  });

  it("the close button still closes", async () => {
    const { roles } = await loadRoles("chat");
    await roles.runCommonStartup();
    document.querySelector<HTMLElement>(".close-btn")!.click();
    expect(log).toContain("closeChat");
  });
});
