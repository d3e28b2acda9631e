import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { appState } from "../../core/app-state";
import { openChat } from "./open-windows";
import { setPendingChatSeed } from "./bubble";
import { setupContextMenu } from "./context-menu";
import type { FakeShellState } from "../../../tests/support/fake-shell-bridge";
import { emitsOf, loadWindow, productEvents, settle } from "../../../tests/support/window-fixture";

let shell: FakeShellState;
let log: MockInstance<(...args: unknown[]) => void>;

beforeEach(() => {
  log = vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  appState.currentModelKey = "mao_pro_zh";
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("openChat", () => {
  beforeEach(() => {
    shell = loadWindow({ label: "main" });
  });

  it("hands the pending proactive line to the chat window, then shows it", async () => {
    setPendingChatSeed("该吃午饭啦");
    appState.currentModelKey = "hiyori_pro_zh";
    await openChat();
    const emits = emitsOf(shell);
    expect(emits).toEqual([["chat", "chat-open-requested", { seed: "该吃午饭啦" }]]);
    const commands = shell.calls.filter((c) => c.type === "invoke").map((c) => c.cmd);
    expect(commands).toEqual(["show_chat_window"]);
    expect(productEvents(log)).toEqual([["chat_opened", { character: "hiyori_pro_zh", mode: "standalone" }]]);
    const { pendingChatSeed } = await import("./bubble");
    expect(pendingChatSeed).toBeNull();
  });

  it("sends a null payload without a pending line", async () => {
    setPendingChatSeed(null);
    await openChat();
    expect(emitsOf(shell)).toEqual([["chat", "chat-open-requested", null]]);
  });

  it("ends at a failing show without the product event", async () => {
    shell.fail.push("show_chat_window");
    await openChat();
    expect(productEvents(log)).toEqual([]);
  });
});

describe("opening the settings window", () => {
  it("the menu's settings item shows the settings window, asks it to refresh and logs the event", async () => {
    shell = loadWindow({ label: "main" });
    appState.currentModelKey = "hiyori_pro_zh";
    setupContextMenu();
    document.getElementById("context-menu")!.classList.add("visible");
    document.querySelector<HTMLElement>('[data-action="settings"]')!.click();
    await settle();
    expect(document.getElementById("context-menu")!.classList.contains("visible")).toBe(false);
    expect(shell.calls.filter((c) => c.type === "invoke").map((c) => c.cmd)).toEqual(["show_settings_window"]);
    expect(emitsOf(shell)).toEqual([["settings", "settings-open-requested", null]]);
    expect(productEvents(log)).toEqual([["settings_opened", { character: "hiyori_pro_zh", mode: "standalone" }]]);
  });
});
