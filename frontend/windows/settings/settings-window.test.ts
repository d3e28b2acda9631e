import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { appState } from "../../core/app-state";
import { config, configStore, defaultConfig } from "../../core/config";
import { localStores, type MemoryItem } from "../../core/memory";
import {
  isRemoteBackend,
  loadDataDirInfo,
  refreshDataDirVisibility,
  refreshScaleControls,
  refreshSettingsForm,
  renderMemoryList,
  setupDataDirControls,
  setupScaleControls,
  setupSettingsFields,
} from "./settings-window";
import { refreshSettingsWindow } from "./start";
import type { FakeShellState } from "../../../tests/support/fake-shell-bridge";
import { emitsOf, fakeBackend, loadWindow, productEvents, settle, type FakeBackend } from "../../../tests/support/window-fixture";

let shell: FakeShellState;
let backend: FakeBackend;
let log: MockInstance<(...args: unknown[]) => void>;

const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

function edit(id: string, value: string): void {
  const el = byId<HTMLInputElement | HTMLSelectElement>(id);
  el.value = value;
  el.dispatchEvent(new Event("change"));
}

async function savedConfig(): Promise<Record<string, unknown>> {
  await settle();
  await configStore.idle();
  return JSON.parse(shell.files.config) as Record<string, unknown>;
}

/** Message boxes asked of the shell. */
const alerts = () => shell.calls.filter((c) => c.type === "dialog" && c.op === "message").map((c) => (c.args as { message: string }).message);

beforeEach(() => {
  shell = loadWindow({ label: "settings" });
  backend = fakeBackend();
  Object.assign(config, defaultConfig());
  localStores.memory.items = [];
  appState.currentModelKey = "mao_pro_zh";
  appState.currentScale = 1;
  appState.backendBaseUrl = "http://127.0.0.1:8080";
  log = vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(async () => {
  await settle();
  await configStore.idle();
  await localStores.idle();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("form fields", () => {
  beforeEach(() => setupSettingsFields());

  it.each([
    ["character-name-input", "  ", "character_name", "小艾"],
    ["character-name-input", " 团子 ", "character_name", "团子"],
    ["user-display-name-input", "", "user_display_name", "你"],
    ["user-display-name-input", "阿明", "user_display_name", "阿明"],
  ])("%s given %j stores %s %j", async (id, typed, field, stored) => {
    edit(id, typed);
    expect(byId<HTMLInputElement>(id).value).toBe(stored);
    expect((await savedConfig())[field]).toBe(stored);
  });

  it("personality chips keep the several tags a record holds and toggle one at a time", async () => {
    config.personality = ["温柔", "元气"];
    refreshSettingsForm();
    const chip = (tag: string) => document.querySelector<HTMLButtonElement>(`#personality-chips [data-tag="${tag}"]`)!;
    const pressed = () => [...document.querySelectorAll('#personality-chips [aria-pressed="true"]')].map((b) => b.textContent);
    expect(pressed()).toEqual(["温柔", "元气"]);
    chip("理性").click();
    expect((await savedConfig()).personality).toEqual(["温柔", "元气", "理性"]);
    chip("温柔").click();
    expect((await savedConfig()).personality).toEqual(["元气", "理性"]);
    expect(pressed()).toEqual(["元气", "理性"]);
  });

  it("stores the modes, and the summary follows at the next refresh", async () => {
    refreshSettingsForm();
    edit("interaction-mode-select", "quiet");
    edit("proactive-mode-select", "remind");
    expect(byId("active-companion-summary").textContent).toBe("当前伙伴：Mao · Mao · 工作搭子");
    const saved = await savedConfig();
    expect([saved.interaction_mode, saved.proactive_mode]).toEqual(["quiet", "remind"]);
    refreshSettingsForm();
    expect(byId("active-companion-summary").textContent).toBe("当前伙伴：Mao · Mao · 少打扰助手");
  });

  it("shows no selection for a value no option has", () => {
    config.interaction_mode = "party";
    refreshSettingsForm();
    expect(byId<HTMLSelectElement>("interaction-mode-select").selectedIndex).toBe(-1);
  });
});

describe("scale controls", () => {
  beforeEach(() => setupScaleControls());

  const scaleRequests = () =>
    emitsOf(shell)
      .filter(([, event]) => event === "scale-change-requested")
      .map(([target, , payload]) => [target, payload]);

  it.each([
    [2, "scale-increase-btn", 2, "200%", {}],
    [0.3, "scale-decrease-btn", 0.3, "30%", {}],
    // "重置" also sends the character back to its first-start place.
    [1.234, "scale-reset-btn", 1, "100%", { place: "start" }],
    [1.0, "scale-increase-btn", 1.05, "105%", {}],
  ])("at %s the button %s gives %s and still sends and saves", async (start, button, expected, shown, place) => {
    appState.currentScale = start;
    byId(button).click();
    await settle();
    expect(appState.currentScale).toBeCloseTo(expected, 10);
    expect(byId("scale-value").textContent).toBe(shown);
    expect(scaleRequests()).toEqual([["main", { scale: appState.currentScale, persist: true, ...place }]]);
    expect((await savedConfig()).character_scales).toEqual({ mao_pro_zh: appState.currentScale });
  });

  it("dragging the slider sends without saving; releasing saves once", async () => {
    const slider = byId<HTMLInputElement>("scale-slider");
    slider.value = "1.4";
    slider.dispatchEvent(new Event("input"));
    await settle();
    expect(shell.calls.some((c) => c.cmd === "save_frontend_config_file")).toBe(false);
    slider.dispatchEvent(new Event("change"));
    await settle();
    await configStore.idle();
    expect(scaleRequests()).toEqual([
      ["main", { scale: 1.4, persist: false }],
      ["main", { scale: 1.4, persist: true }],
    ]);
    expect(shell.calls.filter((c) => c.cmd === "save_frontend_config_file")).toHaveLength(1);
  });

  it("shows the scale with two decimals and a whole percentage", () => {
    appState.currentScale = 1.23456;
    refreshScaleControls();
    expect(byId<HTMLInputElement>("scale-slider").value).toBe("1.23");
    expect(byId("scale-value").textContent).toBe("123%");
  });
});

describe("data directory", () => {
  it.each([
    ["http://127.0.0.1:8080", false],
    ["http://localhost:9000/api", false],
    ["http://[::1]:8080", false],
    ["http://127.0.0.2:8080", false],
    ["http://192.168.1.20:8080", true],
    ["https://companion.example.com", true],
    ["not a url", true],
  ])("%s is remote: %s", (url, remote) => {
    expect(isRemoteBackend(url)).toBe(remote);
    appState.backendBaseUrl = url;
    refreshDataDirVisibility();
    expect(byId("data-dir-settings-item").style.display).toBe(remote ? "none" : "");
  });

  it("loads the directory into the input, and keeps it empty when the backend fails", async () => {
    backend.routes["GET /data-dir"] = { status: 500 };
    await loadDataDirInfo();
    expect(byId<HTMLInputElement>("data-dir-input").value).toBe("");
    expect(console.warn).toHaveBeenCalledWith("Failed to load data directory info.", expect.any(Error));
    backend.routes["GET /data-dir"] = { json: { data_dir: "/home/a/NuvoletData" } };
    await loadDataDirInfo();
    expect(byId<HTMLInputElement>("data-dir-input").value).toBe("/home/a/NuvoletData");
  });

  it("saving a blank path only asks for one", async () => {
    setupDataDirControls();
    byId<HTMLInputElement>("data-dir-input").value = "   ";
    byId("save-data-dir-btn").click();
    await settle();
    expect(alerts()).toEqual(["请先输入一个存储目录。"]);
    expect(backend.requests).toEqual([]);
  });

  it("saves the path with migration and shows what the backend answered", async () => {
    setupDataDirControls();
    backend.routes["POST /data-dir"] = ({ body }) => ({ json: { data_dir: `${(body as { data_dir: string }).data_dir}/` } });
    byId<HTMLInputElement>("data-dir-input").value = " /srv/nuvolet ";
    byId("save-data-dir-btn").click();
    await settle();
    expect(backend.requests[0]!.body).toEqual({ data_dir: "/srv/nuvolet", migrate_existing: true });
    expect(byId<HTMLInputElement>("data-dir-input").value).toBe("/srv/nuvolet/");
    expect(alerts()).toEqual(["存储位置已保存，后续数据会写入这个目录。"]);
    expect(byId<HTMLButtonElement>("save-data-dir-btn").disabled).toBe(false);
  });

  it("a failed save keeps the typed path and says so", async () => {
    setupDataDirControls();
    backend.routes["POST /data-dir"] = { status: 400, json: { detail: "not writable" } };
    byId<HTMLInputElement>("data-dir-input").value = "/root/x";
    byId("save-data-dir-btn").click();
    await settle();
    expect(console.error).toHaveBeenCalledWith("Failed to save data dir.", expect.objectContaining({ status: 400 }));
    expect(alerts()).toEqual(["保存存储位置失败，请稍后重试。"]);
    expect(byId<HTMLInputElement>("data-dir-input").value).toBe("/root/x");
  });

  it("the folder dialog fills the input; cancelling leaves it; a failing dialog says so", async () => {
    setupDataDirControls();
    backend.routes["GET /data-dir"] = { json: { data_dir: "/current" } };
    await loadDataDirInfo();
    byId<HTMLInputElement>("data-dir-input").value = "/old";
    byId("choose-data-dir-btn").click();
    await settle();
    expect(byId<HTMLInputElement>("data-dir-input").value).toBe("/old");
    const dialog = shell.calls.find((c) => c.type === "dialog" && c.op === "open");
    expect(dialog?.args).toEqual({ directory: true, multiple: false, title: "选择桌宠数据存储目录", defaultPath: "/current" });

    const handler = window.webkit!.messageHandlers!.nuvolet!;
    const original = handler.postMessage.bind(handler);
    handler.postMessage = async (m: unknown) =>
      (m as { type: string }).type === "dialog" && (m as { op: string }).op === "open"
        ? JSON.stringify({ ok: true, value: "/picked" })
        : original(m);
    byId("choose-data-dir-btn").click();
    await settle();
    expect(byId<HTMLInputElement>("data-dir-input").value).toBe("/picked");

    handler.postMessage = async (m: unknown) =>
      (m as { type: string }).type === "dialog" && (m as { op: string }).op === "open"
        ? JSON.stringify({ ok: false, error: "no portal" })
        : original(m);
    byId("choose-data-dir-btn").click();
    await settle();
    expect(console.error).toHaveBeenCalledWith("Failed to choose data dir.", expect.any(Error));
    expect(alerts()).toEqual(["打开目录选择器失败，请稍后重试。"]);
  });
});

describe("memory list", () => {
  const stored = (id: string, scope: string, content: string): MemoryItem => ({
    id,
    content,
    scope,
    created_at: "2026-03-14T09:00:00.000Z",
  });

  const groups = () =>
    [...document.querySelectorAll("#memory-list .memory-group")].map((g) => [
      g.querySelector(".memory-group-title")!.textContent,
      [...g.querySelectorAll(".memory-row")].length,
    ]);

  it("groups the entries by scope in a fixed order and leaves other scopes out", async () => {
    localStores.memory.items = [
      stored("s1", "short_term", "最近在做毕设"),
      stored("l1", "long_term", "周五交报告"),
      stored("s2", "short_term", "最近在准备考试"),
      stored("x1", "mystery", "不显示"),
      stored("l2", "", "空的范围"),
      stored("s3", "short_term", "这周在做搬家"),
    ];
    await renderMemoryList();
    expect(groups()).toEqual([
      ["稳定偏好", 2],
      ["近期记忆", 3],
      ["长期记忆", 2],
    ]);
    expect(document.getElementById("memory-list")!.textContent).not.toContain("不显示");
    expect(productEvents(log)).toEqual([["memory_viewed", { count: 8 }]]);
  });

  it("deleting a derived entry changes nothing but is logged and rendered again", async () => {
    await renderMemoryList();
    const button = document.querySelector<HTMLButtonElement>('[data-memory-id="derived-interaction-mode"]')!;
    expect(button.textContent).toBe("删除");
    button.click();
    await settle();
    expect(groups()).toEqual([["稳定偏好", 2]]);
    expect(productEvents(log).map(([name]) => name)).toEqual(["memory_viewed", "memory_deleted", "memory_viewed"]);
    expect(productEvents(log)[1]).toEqual(["memory_deleted", { id: "derived-interaction-mode" }]);
    expect(backend.requests.filter((r) => r.method === "DELETE")).toEqual([]);
  });

  it("deletes a stored memory here and on the backend", async () => {
    backend.routes["DELETE /memory/l1"] = { status: 204 };
    localStores.memory.items = [stored("l1", "long_term", "周五交报告")];
    backend.routes["DELETE /memory/l1"] = { status: 204 };
    await renderMemoryList();
    document.querySelector<HTMLButtonElement>('[data-memory-id="l1"]')!.click();
    await settle();
    await localStores.idle();
    expect(groups()).toEqual([["稳定偏好", 2]]);
    expect(JSON.parse(shell.files.memory)).toEqual([]);
    expect(backend.count("DELETE /memory/l1")).toBe(1);
  });

  // Forgetting forgets everywhere: the local list and the backend's copy.
  const deletions: Array<{ name: string; id: string | number; path: string | null; reply: { status: number; json?: unknown } | null; warns: boolean }> = [
    { name: "a memory stored here", id: "1734000000000-abc123", path: "/memory/1734000000000-abc123", reply: { status: 204 }, warns: false },
    { name: "a memory with a numeric id from the file", id: 7, path: "/memory/7", reply: { status: 204 }, warns: false },
    { name: "an id that needs escaping in the path", id: "a/b c", path: "/memory/a%2Fb%20c", reply: { status: 204 }, warns: false },
    { name: "a memory the backend never had", id: "1-x", path: "/memory/1-x", reply: { status: 404, json: { detail: "not found" } }, warns: false },
    { name: "a backend that fails", id: "1-y", path: "/memory/1-y", reply: { status: 500 }, warns: true },
    { name: "a backend that cannot be reached", id: "1-z", path: "/memory/1-z", reply: null, warns: true },
  ];
  it.each(deletions)("deleting $name removes it here and asks the backend to delete it", async ({ id, path, reply, warns }) => {
    localStores.memory.items = [stored("keep", "long_term", "留着"), { ...stored("x", "long_term", "删掉"), id } as MemoryItem];
    shell.files.memory = JSON.stringify(localStores.memory.items);
    if (reply && path) backend.routes[`DELETE ${path}`] = reply;
    await renderMemoryList();
    document.querySelector<HTMLButtonElement>(`[data-memory-id="${String(id)}"]`)!.click();
    await settle(10);
    await localStores.idle();
    expect(localStores.localMemory.map((m) => m.id)).toEqual(["keep"]);
    expect(JSON.parse(shell.files.memory).map((m: MemoryItem) => m.id)).not.toContain(id);
    expect(document.getElementById("memory-list")!.textContent).not.toContain("删掉");
    expect(backend.requests.filter((r) => r.method === "DELETE").map((r) => r.path)).toEqual([path]);
    expect(vi.mocked(console.warn).mock.calls.some((c) => c[0] === "Failed to delete the memory in the backend.")).toBe(warns);
  });

  it("deleting a derived entry asks nothing of the backend", async () => {
    await renderMemoryList();
    document.querySelector<HTMLButtonElement>('[data-memory-id="derived-proactive-mode"]')!.click();
    await settle();
    expect(backend.requests.filter((r) => r.method === "DELETE")).toEqual([]);
  });

  it("a render the user does not see (the hidden window's start-up, another window's change) logs no memory_viewed", async () => {
    await renderMemoryList(false);
    expect(document.querySelectorAll("#memory-list .memory-row")).toHaveLength(2);
    expect(productEvents(log)).toEqual([]);
  });

  it("shows its content as plain text", async () => {
    localStores.memory.items = [stored("l1", "long_term", "<b>粗</b>")];
    await renderMemoryList();
    expect(document.querySelector("#memory-list b")).toBeNull();
    expect(document.getElementById("memory-list")!.textContent).toContain("<b>粗</b>");
  });
});

describe("opening and refreshing", () => {
  it("a refresh shows the stored scale of the current model, the form, the companions and memories", async () => {
    config.character_scales = { mao_pro_zh: 0.8, hiyori_pro_zh: 1.5 };
    appState.currentModelKey = "hiyori_pro_zh";
    config.character_name = "Hina";
    backend.routes["GET /companions"] = { json: [] };
    backend.routes["GET /data-dir"] = { json: { data_dir: "/d" } };
    await refreshSettingsWindow();
    expect(appState.currentScale).toBe(1.5);
    expect(byId("scale-value").textContent).toBe("150%");
    expect(byId<HTMLInputElement>("character-name-input").value).toBe("Hina");
    expect(byId("active-companion-summary").textContent).toBe("当前伙伴：未选择");
    expect(document.querySelectorAll("#memory-list .memory-row")).toHaveLength(2);
    expect(byId<HTMLInputElement>("data-dir-input").value).toBe("/d");
    expect(productEvents(log)).toEqual([["memory_viewed", { count: 2 }]]);
  });
});
