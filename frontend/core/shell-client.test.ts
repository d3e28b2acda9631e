import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShellBridge, type FakeShellState } from "../../tests/support/fake-shell-bridge";

let shell: FakeShellState;
let client: typeof import("./shell-client");

beforeEach(async () => {
  shell = installFakeShellBridge({ label: "settings", files: { config: '{"a":1}' } });
  vi.resetModules();
  client = await import("./shell-client");
});
afterEach(() => vi.restoreAllMocks());

describe("shell client", () => {
  it("unwraps replies and rejects with the shell's error text", async () => {
    expect(await client.invoke("load_frontend_config_file")).toBe('{"a":1}');
    shell.fail.push("quit_app");
    await expect(client.invoke("quit_app")).rejects.toThrow("quit_app failed: simulated failure");
    await expect(client.windowOp("close")).rejects.toThrow(/close not allowed/);
    expect(shell.calls.at(-1)).toEqual({ type: "window", op: "close" });
  });

  it("rejects a malformed reply and a missing bridge", async () => {
    (window.webkit!.messageHandlers!.nuvolet as { postMessage: unknown }).postMessage = () => Promise.resolve("nope");
    await expect(client.invoke("x")).rejects.toThrow(/malformed shell reply/);
    delete (window as { webkit?: unknown }).webkit;
    await expect(client.invoke("x")).rejects.toThrow("shell bridge unavailable");
  });

  it("reads the label, defaulting to main", () => {
    expect(client.currentLabel()).toBe("settings");
    delete window.__NUVOLET_LABEL__;
    expect(client.currentLabel()).toBe("main");
  });

  it("sends emits with a target label or null for every window", async () => {
    await client.emitTo("main", "scale-change-requested", { scale: 1.2, persist: true });
    await client.emitAll("frontend-file-changed", { file: "memory", writer: "settings" });
    expect(shell.calls.filter((c) => c.type === "emit")).toEqual([
      { type: "emit", event: "scale-change-requested", payload: { scale: 1.2, persist: true }, target: "main" },
      { type: "emit", event: "frontend-file-changed", payload: { file: "memory", writer: "settings" }, target: null },
    ]);
  });

  it("delivers events to their listeners until they stop listening; a failing listener does not stop others", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const got: unknown[] = [];
    client.listen("scale-updated", () => {
      throw new Error("bad listener");
    });
    const stop = client.listen("scale-updated", (payload, source) => got.push([payload, source]));
    shell.deliver("scale-updated", { scale: 2 }, "main");
    shell.deliver("other", 1);
    stop();
    shell.deliver("scale-updated", { scale: 3 }, "main");
    expect(got).toEqual([[{ scale: 2 }, "main"]]);
    expect(client.listenerCount("scale-updated")).toBe(1);
  });

  it("forwards console lines after the original and replaces alert by a message box", async () => {
    const original = vi.fn();
    console.warn = original;
    client.installConsoleForwarding();
    console.warn("Failed to save config.", new Error("disk full"), { a: 1 });
    expect(original).toHaveBeenCalledTimes(1);
    expect(shell.logs).toEqual([{ level: "warn", text: 'Failed to save config. Error: disk full {"a":1}' }]);
    client.installAlertReplacement();
    window.alert("请先输入一个存储目录。");
    await Promise.resolve();
    expect(shell.calls.at(-1)).toEqual({
      type: "dialog",
      op: "message",
      args: { message: "请先输入一个存储目录。", title: null, kind: "info" },
    });
  });

  it("opens the folder dialog with the given options", async () => {
    await client.openDialog({ directory: true, title: "选择桌宠数据存储目录" });
    expect(shell.calls.at(-1)).toEqual({
      type: "dialog",
      op: "open",
      args: { directory: true, multiple: false, title: "选择桌宠数据存储目录", defaultPath: null },
    });
  });
});
