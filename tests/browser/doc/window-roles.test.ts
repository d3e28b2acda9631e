// The bundled document in Chromium, loaded as each of the four windows with a
// fake shell bridge and a small backend: each role starts, shows its panel and
// listens for its events; the chat window streams a reply.
import { mkdirSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, type Browser } from "../../support/chromium";
import { repoRoot, startDocumentServer, type DocumentServer } from "../../support/document-server";
import { fakeShellBridgeScript, type FakeShellState } from "../../support/fake-shell-bridge";
import { json, sse, startTestServer, type TestServer } from "../../support/sse-server";

const WINDOW_SIZES: Record<string, { width: number; height: number }> = {
  main: { width: 400, height: 600 },
  chat: { width: 380, height: 500 },
  settings: { width: 360, height: 760 },
  model: { width: 380, height: 760 },
};

const screenshotDir = path.join(repoRoot, "test-results", "document");

const companion = {
  id: 1,
  name: "小艾",
  character_type: "mao_pro_zh",
  personality_tags: ["温柔"],
  interaction_mode: "work",
  is_active: true,
};

const STREAM = [
  ": connected\n\n",
  "event: phase\ndata: thinking\n\n",
  "event: assistant_delta\ndata: 你好，\n\n",
  "event: assistant_delta\ndata: 我在这",
  "里呢～\n\nevent: phase\ndata: composing\n\n",
  "event: done\ndata: {}\n\n",
];

let doc: DocumentServer;
let backend: TestServer;
let browser: Browser;

beforeAll(async () => {
  mkdirSync(screenshotDir, { recursive: true });
  doc = await startDocumentServer();
  backend = await startTestServer({
    "GET /companions/active": json(companion),
    "GET /companions": json([companion]),
    "GET /models/imported": json([]),
    "GET /models/catalog": json([]),
    "GET /data-dir": json({ data_dir: "/home/user/.local/share/nuvolet" }),
    "POST /chat/stream": sse(STREAM, 40),
    "POST /chat": json({ content: "plain" }),
  });
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await backend?.close();
  await doc?.close();
});

async function openWindow(label: string, backendBaseUrl = backend.url): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.context.newPage();
  await page.setViewportSize(WINDOW_SIZES[label]!);
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript({
    content: fakeShellBridgeScript({
      label,
      backendBaseUrl,
      files: { config: JSON.stringify({ character_name: "小云", proactive_mode: "quiet" }) },
    }),
  });
  await page.goto(`${doc.url}/index.html`);
  await page.waitForFunction(() => performance.getEntriesByName("nuvolet-startup-end").length > 0, null, { timeout: 30_000 });
  const hooks = await page.evaluate(() => ({
    debug: Object.keys(window.__nuvoletDebug ?? {}).sort(),
    state: typeof window.__live2dDebugState,
  }));
  expect(hooks).toEqual({
    debug: [
      "fitCurrentModelForPreview",
      "getCurrentModelPreviewBounds",
      "holdStill",
      "modelParameter",
      "triggerProactiveBubble",
    ],
    state: "object",
  });
  return { page, errors };
}

const listening = (page: Page) =>
  page.evaluate(() => (window.__nuvoletShellEvent as unknown as { events(): string[] }).events());

const shellState = (page: Page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__fakeShell)) as FakeShellState);

/** Whether the character window told the shell that the other windows' documents may load. */
const toldReady = async (page: Page) =>
  (await shellState(page)).calls.some((c) => c.type === "invoke" && c.cmd === "character_ready");

async function screenshot(page: Page, label: string): Promise<void> {
  await page.waitForTimeout(400);
  await page.screenshot({ path: path.join(screenshotDir, `${label}.png`), omitBackground: label === "main" });
}

describe("the bundled document in Chromium", () => {
  it("the character window starts, shows its stage, its context menu, and listens for its events", async () => {
    const { page, errors } = await openWindow("main");
    expect(await page.getAttribute("body", "data-window-label")).toBe("main");
    expect(await page.isVisible("#character-container")).toBe(true);
    expect(await page.isVisible("#chat-window")).toBe(false);
    expect(await page.isVisible("#settings-panel")).toBe(false);
    const events = await listening(page);
    expect(events).toEqual(expect.arrayContaining(["model-switch-requested", "scale-change-requested"]));
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(background).toBe("rgba(0, 0, 0, 0)");

    await page.mouse.click(380, 590, { button: "right" });
    const box = await page.locator("#context-menu").boundingBox();
    expect(box).not.toBeNull();
    expect(Math.round(box!.x + box!.width)).toBe(400 - 8);
    expect(Math.round(box!.y + box!.height)).toBe(600 - 8);
    await screenshot(page, "main");
    await page.mouse.click(10, 10);
    expect(await page.isVisible("#context-menu")).toBe(false);

    // The 400 x 600 window is shorter than the 480 x 720 stage: the bubble and
    // the pill still show inside it, the pill above the bubble.
    await page.evaluate(() => window.__nuvoletDebug!.triggerProactiveBubble("morning_greeting", "早上好呀"));
    await page.evaluate(() => document.getElementById("action-indicator")!.classList.add("visible"));
    const tops = await page.evaluate(() => {
      const stageTop = document.getElementById("character-container")!.getBoundingClientRect().top;
      const top = (id: string) => stageTop + document.getElementById(id)!.offsetTop;
      return { pill: top("action-indicator"), bubble: top("reaction-bubble") };
    });
    expect(tops.pill).toBeGreaterThanOrEqual(0);
    expect(tops.bubble - tops.pill).toBe(42);
    await expect.poll(() => toldReady(page)).toBe(true);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("with the backend unreachable the character window waits in one calm line, already listening for requests", async () => {
    const { page } = await openWindow("main", "http://127.0.0.1:1");
    await expect.poll(() => page.isVisible("#bootstrap-error-banner")).toBe(true);
    expect(await page.textContent("#bootstrap-error-banner")).toBe("正在等待伙伴服务启动，连上后会自动出现…");
    expect(await page.getAttribute("#bootstrap-error-banner", "class")).toContain("calm");
    const events = await listening(page);
    expect(events).toContain("model-switch-requested");
    expect(events).toContain("scale-change-requested");
    const logs = (await shellState(page)).logs;
    expect(logs.some((l) => l.level === "error" && l.text.startsWith("Failed to determine companion bootstrap state."))).toBe(true);
    expect(await toldReady(page)).toBe(true);
    await screenshot(page, "main-backend-unreachable");
    await page.close();
  });

  it("with no companion yet the character window shows the first-run panel", async () => {
    const empty = await startTestServer({
      "GET /companions": json([]),
      "GET /models/imported": json([]),
      "GET /models/catalog": json([]),
    });
    try {
      const { page, errors } = await openWindow("main", empty.url);
      expect(await page.isVisible("#first-run-panel")).toBe(true);
      expect(await page.isVisible("#bootstrap-error-banner")).toBe(false);
      expect(await toldReady(page)).toBe(true);
      expect(await listening(page)).toEqual(expect.arrayContaining(["model-switch-requested", "scale-change-requested"]));
      await screenshot(page, "main-first-run");
      expect(errors).toEqual([]);
      await page.close();
    } finally {
      await empty.close();
    }
  });

  it("the settings window fills itself with its panel and answers scale-updated", async () => {
    const { page, errors } = await openWindow("settings");
    expect(await page.isVisible("#settings-panel")).toBe(true);
    expect(await page.isVisible("#character-container")).toBe(false);
    const box = await page.locator("#settings-panel").boundingBox();
    expect(box).toEqual({ x: 0, y: 0, width: 360, height: 760 });
    expect(await listening(page)).toEqual(expect.arrayContaining(["scale-updated"]));
    expect(await page.inputValue("#character-name-input")).toBe("小云");

    await page.mouse.click(200, 300, { button: "right" });
    expect(await page.isVisible("#context-menu")).toBe(false);
    expect(await page.inputValue("#proactive-mode-select")).toBe("quiet");

    await page.evaluate(() => window.__fakeShell!.deliver("scale-updated", { scale: 1.5 }, "main"));
    await expect.poll(() => page.textContent("#scale-value")).toBe("150%");
    await page.evaluate(() => window.__fakeShell!.deliver("scale-updated", { scale: 1 }, "main"));
    await screenshot(page, "settings");

    await page.mouse.move(100, 20);
    await page.mouse.down();
    await page.mouse.up();
    const ops = (await shellState(page)).calls.filter((c) => c.type === "window").map((c) => c.op);
    expect(ops).toContain("startDragging");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("the model window shows the picker and listens for its events", async () => {
    const { page, errors } = await openWindow("model");
    expect(await page.isVisible("#model-panel")).toBe(true);
    expect(await page.isVisible("#chat-window")).toBe(false);
    expect(await listening(page)).toEqual(expect.arrayContaining(["model-open-requested", "model-switched"]));
    await screenshot(page, "model");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("the chat window opens on request and streams a reply from the backend", async () => {
    const { page, errors } = await openWindow("chat");
    expect(await page.isVisible("#chat-window")).toBe(true);
    expect(await page.textContent("#chat-title")).toBe("小云");
    expect(await listening(page)).toEqual(expect.arrayContaining(["chat-open-requested"]));

    await page.evaluate(() => window.__fakeShell!.deliver("chat-open-requested", { seed: "早上好，今天也要加油哦" }, "main"));
    // The first opening ever: the companion greets, then says the line it was opened with.
    await expect.poll(() => page.locator(".message.assistant .message-content").allTextContents()).toEqual([
      expect.stringMatching(/^你好，我是小云。[\s\S]*你可以试试：/),
      "早上好，今天也要加油哦",
    ]);
    await page.evaluate(() => window.__fakeShell!.deliver("chat-open-requested", null, "main"));
    await page.waitForTimeout(200);
    expect(await page.locator(".message.assistant").count()).toBe(2);

    await page.fill("#chat-input", "记住我喜欢猫");
    await page.press("#chat-input", "Enter");
    await expect
      .poll(() => page.locator(".message .message-content").allTextContents(), { timeout: 10_000 })
      .toEqual([expect.stringContaining("你可以试试："), "早上好，今天也要加油哦", "记住我喜欢猫", "你好，我在这里呢～", "我记住了：我喜欢猫"]);
    expect(await page.inputValue("#chat-input")).toBe("");

    const request = backend.requests.find((r) => r.path === "/chat/stream")!;
    const body = JSON.parse(request.body) as { message: string; context: { role: string; content: string }[] };
    expect(body.message).toBe("记住我喜欢猫");
    expect(body.context[0]!.content).toContain("- 我喜欢猫");
    expect(body.context.at(-1)).toMatchObject({ role: "user", content: "记住我喜欢猫" });

    const state = await shellState(page);
    const ops = state.calls.filter((c) => c.type === "window").map((c) => c.op);
    expect(ops.slice(0, 2)).toEqual(["show", "setFocus"]);
    // The greeting, the message and its reply.
    await expect
      .poll(async () => ((await shellState(page)).files.history.match(/"role"/g) ?? []).length)
      .toBe(3);
    expect(state.logs.some((l) => l.text.startsWith("PRODUCT_EVENT message_sent"))).toBe(true);
    await screenshot(page, "chat");
    expect(errors).toEqual([]);
    await page.close();
  });
});
