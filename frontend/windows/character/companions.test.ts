import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { appState } from "../../core/app-state";
import {
  SHOW_FAILED_TEXT,
  bootstrapActiveCompanion,
  createFirstCompanion,
  firstRunNeeded,
  openCompanionCreator,
  pendingCompanionId,
  resetCompanionsForTests,
  setupFirstRunPanel,
} from "./companions";
import { config, configStore, defaultConfig } from "../../core/config";
import { stageState } from "../../stage/stage-state";
import { MAO as mao, HINA as hiyori } from "../../../tests/support/profiles";
import type { FakeShellState } from "../../../tests/support/fake-shell-bridge";
import { emitsOf, fakeBackend, loadWindow, settle, type FakeBackend } from "../../../tests/support/window-fixture";

const stage = vi.hoisted(() => ({ starts: 0, loads: 0, failStart: false }));
vi.mock("../../stage/stage", () => ({
  startStage: async () => {
    stage.starts++;
    if (stage.failStart) throw new Error("no renderer");
  },
  loadCurrentModel: async () => {
    stage.loads++;
  },
}));

let shell: FakeShellState;
let backend: FakeBackend;
let errors: MockInstance<(...args: unknown[]) => void>;

const banner = () => document.getElementById("bootstrap-error-banner")!;
const panelVisible = () => document.getElementById("first-run-panel")!.classList.contains("visible");
const select = (id: string) => document.getElementById(id) as HTMLSelectElement;

beforeEach(() => {
  shell = loadWindow({ label: "main" });
  backend = fakeBackend({ "POST /companions/1/activate": { body: "{}" }, "POST /companions/2/activate": { body: "{}" } });
  Object.assign(config, defaultConfig());
  delete config.companion_id;
  appState.currentModelKey = "mao_pro_zh";
  appState.bootstrapCompanion = null;
  stageState.stageStarted = false;
  Object.assign(stage, { starts: 0, loads: 0, failStart: false });
  resetCompanionsForTests();
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "debug").mockImplementation(() => undefined);
  errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("bootstrapActiveCompanion", () => {
  it("applies the active companion", async () => {
    backend.routes["GET /companions/active"] = { json: { ...hiyori, is_active: true } };
    await bootstrapActiveCompanion();
    expect(firstRunNeeded).toBe(false);
    expect(appState.bootstrapCompanion?.id).toBe(2);
    expect([config.character_name, appState.currentModelKey, config.personality, config.interaction_mode]).toEqual([
      "Hina",
      "hiyori_pro_zh",
      ["温柔"],
      "daily",
    ]);
    expect(backend.count("GET /companions")).toBe(0);
  });

  it("saves the record with the companion it applied, so the other windows and the next start show the same", async () => {
    backend.routes["GET /companions/active"] = { json: { ...hiyori, is_active: true } };
    await configStore.loadConfig(); // the window's start: the record as on file
    await bootstrapActiveCompanion();
    await configStore.idle();
    expect(JSON.parse(shell.files.config)).toMatchObject({
      companion_id: 2,
      character_name: "Hina",
      character_type: "hiyori_pro_zh",
      interaction_mode: "daily",
    });
  });

  it("activates and applies the only companion when none is active", async () => {
    backend.routes["GET /companions/active"] = { status: 404, json: { detail: "none" } };
    backend.routes["GET /companions"] = { json: [hiyori] };
    await bootstrapActiveCompanion();
    expect(backend.count("POST /companions/2/activate")).toBe(1);
    expect(appState.bootstrapCompanion).toEqual({ ...hiyori, is_active: true });
    expect(config.character_name).toBe("Hina");
    expect(firstRunNeeded).toBe(false);
  });

  it.each([
    ["two companions, none active", [mao, hiyori], false],
    ["no companion", [], true],
  ])("with %s activates nothing (first run: %s)", async (_name, list, firstRun) => {
    backend.routes["GET /companions/active"] = { status: 404 };
    backend.routes["GET /companions"] = { json: list };
    await bootstrapActiveCompanion();
    expect(firstRunNeeded).toBe(firstRun);
    expect(appState.bootstrapCompanion).toBeNull();
    expect(config.character_name).toBe("Mao");
    expect(backend.requests.filter((r) => r.method === "POST")).toEqual([]);
  });

  it("fails on an error status", async () => {
    backend.routes["GET /companions/active"] = { status: 500 };
    await expect(bootstrapActiveCompanion()).rejects.toThrow("Active companion request failed: 500");
  });
});

describe("the creator's card", () => {
  const chip = (tag: string) => document.querySelector<HTMLButtonElement>(`#creator-personality-chips [data-tag="${tag}"]`)!;
  const text = (id: string) => document.getElementById(id)!.textContent;
  const cancel = () => document.getElementById("creator-cancel-btn")!;

  beforeEach(() => setupFirstRunPanel());

  it("at the first run makes the first companion and cannot be cancelled", () => {
    stageState.stageStarted = false;
    openCompanionCreator();
    expect([text("creator-title"), text("creator-intro")]).toEqual(["创建你的伙伴", "先创建一个默认伙伴，桌面陪伴体验就会开始。"]);
    expect(cancel().hidden).toBe(true);
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(panelVisible()).toBe(true);
  });

  it("for another companion says so, and \"取消\" puts it away", () => {
    stageState.stageStarted = true;
    openCompanionCreator();
    expect(text("creator-title")).toBe("再创建一个伙伴");
    expect(text("creator-intro")).not.toContain("默认伙伴");
    expect(cancel().hidden).toBe(false);
    expect(cancel().textContent).toBe("取消");
    cancel().click();
    expect(panelVisible()).toBe(false);
    expect(backend.requests.filter((r) => r.method === "POST")).toEqual([]);
  });

  it("asks how to address the user, prefilled with the neutral 你 (never 主人)", () => {
    openCompanionCreator();
    const address = document.getElementById("creator-address-input") as HTMLInputElement;
    expect(address.value).toBe("你");
    expect(document.getElementById("first-run-card")!.textContent).not.toContain("主人");
  });

  it("picks personality with toggle chips, several at once, each new card starting from the default", () => {
    openCompanionCreator();
    expect(chip("温柔").getAttribute("aria-pressed")).toBe("true");
    chip("元气").click();
    expect(chip("元气").getAttribute("aria-pressed")).toBe("true");
    expect(chip("温柔").getAttribute("aria-pressed")).toBe("true");
    openCompanionCreator();
    expect(chip("元气").getAttribute("aria-pressed")).toBe("false");
  });
});

describe("first-run creation", () => {
  beforeEach(() => {
    setupFirstRunPanel();
    document.getElementById("first-run-panel")!.classList.add("visible");
    backend.routes["POST /companions"] = { json: { id: 7 } };
    backend.routes["POST /companions/7/activate"] = { body: "{}" };
  });

  it.each([
    ["", "Mao"],
    ["  小艾  ", "小艾"],
  ])("creates from the form (name %j becomes %j), activates it and starts the stage", async (typed, name) => {
    (document.getElementById("creator-name-input") as HTMLInputElement).value = typed;
    select("creator-character-select").value = "hiyori_pro_zh";
    select("creator-mode-select").value = "sleep";
    await createFirstCompanion();
    expect(backend.requests.find((r) => r.path === "/companions")?.body).toEqual({
      name,
      character_type: "hiyori_pro_zh",
      personality_tags: ["温柔"],
      interaction_mode: "sleep",
    });
    expect(backend.count("POST /companions/7/activate")).toBe(1);
    expect(appState.bootstrapCompanion).toEqual({
      id: 7,
      name,
      character_type: "hiyori_pro_zh",
      personality_tags: ["温柔"],
      interaction_mode: "sleep",
      is_active: true,
    });
    expect(config.character_name).toBe(name);
    expect(appState.currentModelKey).toBe("hiyori_pro_zh");
    expect(panelVisible()).toBe(false);
    expect(stage.starts).toBe(1);
    expect(firstRunNeeded).toBe(false);
  });

  it("creates with the pressed chips and keeps the address in the record, not in the companion", async () => {
    document.querySelector<HTMLButtonElement>('#creator-personality-chips [data-tag="元气"]')!.click();
    (document.getElementById("creator-address-input") as HTMLInputElement).value = " 阿明 ";
    await createFirstCompanion();
    const body = backend.requests.find((r) => r.path === "/companions")?.body as Record<string, unknown>;
    expect(body.personality_tags).toEqual(["温柔", "元气"]);
    expect(body).not.toHaveProperty("user_display_name");
    expect(config.personality).toEqual(["温柔", "元气"]);
    await configStore.idle();
    expect(JSON.parse(shell.files.config)).toMatchObject({ user_display_name: "阿明", personality: ["温柔", "元气"] });
  });

  it.each([["", "你"], ["   ", "你"]])("an address field left %j stores %j", async (typed, stored) => {
    (document.getElementById("creator-address-input") as HTMLInputElement).value = typed;
    await createFirstCompanion();
    expect(config.user_display_name).toBe(stored);
  });

  it("after a failed activation reuses the created companion and applies the form as it stands", async () => {
    backend.routes["POST /companions/7/activate"] = { status: 500 };
    const submit = document.getElementById("creator-submit-btn") as HTMLButtonElement;
    submit.click();
    await settle(10);
    expect(errors).toHaveBeenCalledWith("Failed to create first companion.", expect.any(Error));
    expect(banner().textContent).toBe("创建伙伴失败，请稍后重试。");
    expect(banner().classList.contains("visible")).toBe(true);
    expect(panelVisible()).toBe(true);
    expect(pendingCompanionId).toBe(7);
    expect(submit.disabled).toBe(false);

    backend.routes["POST /companions/7/activate"] = { body: "{}" };
    (document.getElementById("creator-name-input") as HTMLInputElement).value = "阿团";
    await createFirstCompanion();
    expect(backend.count("POST /companions")).toBe(1);
    expect(backend.count("POST /companions/7/activate")).toBe(2);
    expect(pendingCompanionId).toBeNull();
    expect(config.character_name).toBe("阿团");
    expect(banner().classList.contains("visible")).toBe(false);
    expect(stage.starts).toBe(1);
  });

  it("a stage that fails after the companion was created says so, and the retry shows that companion without creating another", async () => {
    stage.failStart = true;
    await createFirstCompanion();
    expect(errors).toHaveBeenCalledWith("Failed to show the new companion.", expect.any(Error));
    expect(errors).not.toHaveBeenCalledWith("Failed to create first companion.", expect.anything());
    expect(panelVisible()).toBe(true);
    expect(banner().textContent).toBe(SHOW_FAILED_TEXT);
    expect(banner().textContent).not.toBe("创建伙伴失败，请稍后重试。");
    // The companion exists and is active: every window hears of it now.
    expect(appState.bootstrapCompanion).toMatchObject({ id: 7, is_active: true });
    expect(emitsOf(shell).map(([target, event]) => `${target} ${event}`)).toEqual(
      expect.arrayContaining(["settings companion-created", "chat companion-switched"]),
    );
    stage.failStart = false;
    (document.getElementById("creator-name-input") as HTMLInputElement).value = "另一个";
    await createFirstCompanion();
    expect(backend.count("POST /companions")).toBe(1);
    expect(backend.count("POST /companions/7/activate")).toBe(1);
    expect(stage.starts).toBe(2);
    expect(panelVisible()).toBe(false);
    expect(banner().classList.contains("visible")).toBe(false);
    expect(config.character_name).not.toBe("另一个");
  });

  it("replaces the running character's model when the creator was opened from the settings window", async () => {
    stageState.stageStarted = true;
    await createFirstCompanion();
    expect(stage.starts).toBe(0);
    expect(stage.loads).toBe(1);
    expect(emitsOf(shell)).toEqual(
      expect.arrayContaining([
        ["settings", "companion-created", { profile: expect.objectContaining({ id: 7 }) }],
        ["chat", "companion-switched", { profile: expect.objectContaining({ id: 7 }) }],
        ["model", "companion-switched", { profile: expect.objectContaining({ id: 7 }) }],
      ]),
    );
  });
});

describe("the creator's model choices", () => {
  it("offers the packaged models in their order", () => {
    setupFirstRunPanel();
    const options = [...select("creator-character-select").options].map((o) => [o.value, o.textContent]);
    expect(options).toEqual([
      ["mao_pro_zh", "Mao"],
      ["hiyori_pro_zh", "Hiyori"],
    ]);
  });
});

describe("putting the creator away", () => {
  it.each([
    ["a first run", false, true],
    ["another companion, with the character on the desktop", true, false],
  ])("for %s: Escape and a click beside the card leave it shown: %s", (_name, started, stays) => {
    setupFirstRunPanel();
    stageState.stageStarted = started;
    const panel = document.getElementById("first-run-panel")!;
    for (const put of [() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })), () => panel.click()]) {
      panel.classList.add("visible");
      put();
      expect(panelVisible()).toBe(stays);
    }
    panel.classList.add("visible");
    document.getElementById("first-run-card")!.click();
    expect(panelVisible()).toBe(true);
  });
});

describe("the first run's step for an AI service", () => {
  const shown = (id: string) => !document.getElementById(id)!.hidden;
  const text = (id: string) => document.getElementById(id)!.textContent;
  const aiConfig = (llm: Record<string, unknown>) => ({ json: { llm: { provider: "", from_env: false, ...llm }, speech: {} } });

  beforeEach(() => {
    setupFirstRunPanel();
    document.getElementById("first-run-panel")!.classList.add("visible");
    backend.routes["POST /companions"] = { json: { id: 7 } };
    backend.routes["POST /companions/7/activate"] = { body: "{}" };
    backend.routes["GET /ai/config"] = aiConfig({});
    backend.routes["GET /ai/detect"] = { json: [{ provider: "ollama", base_url: "http://127.0.0.1:11434/v1", models: ["qwen2.5:7b"] }] };
  });

  it("with no service connected, follows the creation: a local service is offered and 使用 connects it", async () => {
    backend.routes["PUT /ai/config"] = (request) => ({
      json: { llm: { ...(request.body as { llm: object }).llm, has_key: false }, speech: {} },
    });
    await createFirstCompanion();
    await settle(10);
    expect(panelVisible()).toBe(true);
    expect(stage.starts).toBe(1); // the character comes up behind the card
    expect([shown("first-run-creator"), shown("first-run-ai-step")]).toEqual([false, true]);
    expect(document.querySelector("#first-run-ai-step h2")!.textContent).toBe("连接 AI 服务（可稍后设置）");
    const offer = document.querySelector("#first-run-ai-detected .ai-offer")!;
    expect(offer.querySelector(".ai-offer-text")!.textContent).toBe("检测到本机 Ollama：qwen2.5:7b");

    offer.querySelector<HTMLButtonElement>("button")!.click();
    await settle(10);
    expect(backend.requests.find((r) => r.method === "PUT")!.body).toEqual({
      llm: { provider: "ollama", base_url: "http://127.0.0.1:11434/v1", model: "qwen2.5:7b" },
    });
    expect(text("first-run-ai-status")).toBe("已连接本机 Ollama（qwen2.5:7b）。");
    expect(text("first-run-ai-skip-btn")).toBe("开始聊天");
    document.getElementById("first-run-ai-skip-btn")!.click();
    expect(panelVisible()).toBe(false);
    expect([shown("first-run-creator"), shown("first-run-ai-step")]).toEqual([true, false]);
  });

  it("with nothing detected says so; the settings button opens the settings window at its AI page and puts the card away", async () => {
    backend.routes["GET /ai/detect"] = { json: [] };
    await createFirstCompanion();
    await settle(10);
    expect(text("first-run-ai-status")).toBe("没有找到本机的 AI 服务。可以在设置里连接在线服务，或先跳过。");
    document.getElementById("first-run-ai-settings-btn")!.click();
    await settle();
    expect(shell.calls.some((c) => c.type === "invoke" && c.cmd === "show_settings_window")).toBe(true);
    expect(emitsOf(shell)).toContainEqual(["settings", "settings-open-requested", { section: "ai" }]);
    expect(panelVisible()).toBe(false);
    expect(backend.requests.filter((r) => r.method === "PUT")).toEqual([]);
  });

  it("skipping connects nothing", async () => {
    await createFirstCompanion();
    await settle(10);
    document.getElementById("first-run-ai-skip-btn")!.click();
    expect(panelVisible()).toBe(false);
    expect(backend.requests.filter((r) => r.method === "PUT")).toEqual([]);
  });

  it.each([
    ["a service is connected", aiConfig({ provider: "deepseek" })],
    ["the environment sets the service", aiConfig({ provider: "custom", from_env: true })],
    ["the backend has no AI settings", { status: 404, json: { detail: "not found" } }],
  ])("is left out when %s: the card goes as the companion is created", async (_name, reply) => {
    backend.routes["GET /ai/config"] = reply;
    await createFirstCompanion();
    await settle(10);
    expect(panelVisible()).toBe(false);
    expect(backend.count("GET /ai/detect")).toBe(0);
  });

  it("is left out for a companion created from the settings window", async () => {
    stageState.stageStarted = true;
    await createFirstCompanion();
    expect(panelVisible()).toBe(false);
    expect(backend.count("GET /ai/config")).toBe(0);
  });
});
