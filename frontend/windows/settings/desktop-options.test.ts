import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { config, defaultConfig } from "../../core/config";
import type { FakeShellState } from "../../../tests/support/fake-shell-bridge";
import { loadWindow, settle } from "../../../tests/support/window-fixture";
import { refreshDesktopOptions, setupDesktopOptions } from "./desktop-options";

let shell: FakeShellState;
const box = (id: string) => document.getElementById(id) as HTMLInputElement;
const toggle = async (id: string) => {
  box(id).click();
  await settle();
};

beforeEach(() => {
  shell = loadWindow({ label: "settings", autostart: true });
  Object.assign(config, defaultConfig());
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  setupDesktopOptions();
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("settings window desktop options", () => {
  it("shows the truth of the autostart entry and of the record when the window opens", async () => {
    config.click_through = true;
    await refreshDesktopOptions();
    expect(box("autostart-toggle").checked).toBe(true);
    expect(box("click-through-toggle").checked).toBe(true);

    shell.autostart = false; // removed behind the window's back
    config.click_through = false;
    await refreshDesktopOptions();
    expect(box("autostart-toggle").checked).toBe(false);
    expect(box("click-through-toggle").checked).toBe(false);
  });

  it("开机自动启动 writes and removes the entry; a refused change leaves the box as the entry is", async () => {
    await refreshDesktopOptions();
    await toggle("autostart-toggle");
    expect(shell.autostart).toBe(false);
    await toggle("autostart-toggle");
    expect(shell.autostart).toBe(true);

    shell.fail.push("set_autostart_enabled");
    await toggle("autostart-toggle");
    expect(shell.autostart).toBe(true);
    expect(box("autostart-toggle").checked).toBe(true);
    expect(box("autostart-toggle").disabled).toBe(false);
  });

  it("点击穿透透明区域 is saved in the settings record", async () => {
    await refreshDesktopOptions();
    await toggle("click-through-toggle");
    expect(JSON.parse(shell.files.config).click_through).toBe(true);
    await toggle("click-through-toggle");
    expect(JSON.parse(shell.files.config).click_through).toBe(false);
  });
});
