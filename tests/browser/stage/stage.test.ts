// The character window and the model window in Chromium, against the bundled
// document, the fake shell bridge and a small fake backend.
import { mkdirSync } from "node:fs";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  buildDir,
  launchChromium,
  missingBuild,
  missingLive2D,
  openWindow,
  opaqueFraction,
  startStageServer,
  type StagePage,
  type StageServer,
} from "./harness";

const skipAll = missingBuild();
const skipLive2D = skipAll ?? missingLive2D();
if (skipAll) console.warn(`Stage browser tests skipped: ${skipAll}`);
else if (skipLive2D) console.warn(`Stage tests with the packaged model skipped: ${skipLive2D}`);

const shots = path.join(buildDir, "e2e-stage-shots");

type Call = { type: string; op?: string; cmd?: string; event?: string; target?: unknown; args?: { x?: number; y?: number }; payload?: unknown };

function calls(page: Page): Promise<Call[]> {
  return page.evaluate(() => (window as unknown as { __fakeShell: { calls: Call[] } }).__fakeShell.calls);
}

function deliver(page: Page, event: string, payload: unknown, source: string): Promise<void> {
  return page.evaluate(
    ([e, p, s]) => (window as unknown as { __fakeShell: { deliver(e: unknown, p: unknown, s: unknown): void } }).__fakeShell.deliver(e, p, s),
    [event, payload, source] as const,
  );
}

async function stageReady(page: Page): Promise<void> {
  await page.waitForFunction(() => {
    const state = (window as unknown as { __live2dDebugState?: { idleActive: boolean } }).__live2dDebugState;
    return state?.idleActive === true || document.querySelector("#character-canvas canvas") !== null;
  }, null, { timeout: 45_000 });
}

describe.skipIf(skipAll)("character window in Chromium", () => {
  let server: StageServer;
  let browser: Browser;
  let main: StagePage;

  beforeAll(async () => {
    mkdirSync(shots, { recursive: true });
    server = await startStageServer();
    browser = await launchChromium();
    main = await openWindow(browser, server, "main");
    await stageReady(main.page);
  });

  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  it.skipIf(skipLive2D)("starts the stage with the packaged Mao through the Cubism Core script", async () => {
    const { page, logs } = main;
    await page.waitForFunction(() => (window as unknown as { __live2dDebugState: { idleActive: boolean } }).__live2dDebugState.idleActive, null, {
      timeout: 45_000,
    });
    expect(logs).toContain("✅ Live2D 模型加载成功");
    expect(logs.some((line) => line.startsWith("❌"))).toBe(false);
    const core = await page.evaluate(() => {
      const script = document.querySelector("script[data-live2d-core]") as (HTMLScriptElement & { loadState?: string }) | null;
      return { src: script?.getAttribute("src"), state: script?.loadState, global: "Live2DCubismCore" in window };
    });
    expect(core).toEqual({ src: "/vendor/live2dcubismcore.min.js", state: "loaded", global: true });
    const chunks = await page.evaluate(() =>
      performance.getEntriesByType("resource").map((entry) => new URL(entry.name).pathname).filter((p) => p.startsWith("/assets/")),
    );
    // The stage's renderer is its own chunk, loaded by the character window alone.
    expect(chunks.some((p) => /^\/assets\/webgl-renderer-[^/]+\.js$/.test(p))).toBe(true);
    const bounds = await page.evaluate(() => (window as unknown as { __nuvoletDebug: { getCurrentModelPreviewBounds(): unknown } }).__nuvoletDebug.getCurrentModelPreviewBounds());
    expect(bounds).toMatchObject({ width: expect.any(Number), height: expect.any(Number) });
    await page.waitForTimeout(1000);
    const png = await page.screenshot({ path: path.join(shots, "character-mao.png"), omitBackground: true });
    expect(opaqueFraction(png)).toBeGreaterThan(0.02);
  });

  it("shows a reaction bubble for a touch on the face and opens the chat from it", async () => {
    const { page, logs } = main;
    await page.mouse.click(240, 72);
    await page.waitForSelector("#reaction-bubble.visible", { timeout: 5000 });
    expect(logs).toContain("🎯 点击区域: face");
    const text = await page.textContent("#reaction-bubble-text");
    expect(["我在呢。", "怎么啦？", "嗯，我听到了。", "有事找我吗？", "我在旁边陪着你。"]).toContain(text);
    await page.locator("#reaction-bubble").dispatchEvent("click");
    await page.waitForFunction(() =>
      (window as unknown as { __fakeShell: { calls: Call[] } }).__fakeShell.calls.some((c) => c.cmd === "show_chat_window"),
    );
    const sent = (await calls(page)).find((c) => c.event === "chat-open-requested");
    expect(sent).toMatchObject({ target: "chat" });
    expect(await page.$("#reaction-bubble.visible")).toBeNull();
  });

  it("shows a proactive line and hands it to the chat as its seed on a double click", async () => {
    const { page, logs } = main;
    const text = "早呀，今天也一起慢慢开始吧。";
    await page.evaluate(
      (t) => (window as unknown as { __nuvoletDebug: { triggerProactiveBubble(a: string, b: string): Promise<void> } }).__nuvoletDebug.triggerProactiveBubble("morning_greeting", t),
      text,
    );
    expect(await page.textContent("#reaction-bubble-text")).toBe(text);
    await page.screenshot({ path: path.join(shots, "character-bubble.png"), omitBackground: true, animations: "disabled" });
    expect(logs.some((l) => l.startsWith("PRODUCT_EVENT proactive_bubble_shown ") && l.includes(text))).toBe(true);
    const before = (await calls(page)).length;
    await page.mouse.dblclick(240, 500);
    await page.waitForFunction(
      (n) => (window as unknown as { __fakeShell: { calls: Call[] } }).__fakeShell.calls.slice(n).some((c) => c.cmd === "show_chat_window"),
      before,
    );
    const sent = (await calls(page)).slice(before).filter((c) => c.event === "chat-open-requested");
    expect(sent).toEqual([expect.objectContaining({ target: "chat", payload: { seed: text } })]);
  });

  it("moves the window with the pointer after a drag of 6 px or more", async () => {
    const { page } = main;
    await page.waitForTimeout(2600);
    const before = (await calls(page)).length;
    await page.mouse.move(240, 400);
    await page.mouse.down();
    await page.mouse.move(243, 403);
    await page.mouse.move(260, 420, { steps: 4 });
    await page.mouse.move(280, 430, { steps: 4 });
    await page.mouse.up();
    await page.waitForTimeout(500);
    const moves = (await calls(page)).slice(before).filter((c) => c.type === "window" && c.op === "setPosition");
    expect(moves.length).toBeGreaterThan(0);
    expect(moves.at(-1)?.args).toEqual({ x: 140, y: 130 });
    expect(await page.$("#reaction-bubble.visible")).toBeNull();
  });

  it("carries the chat window's talking and thinking to the character", async () => {
    const { page, logs } = main;
    await deliver(page, "companion-state-changed", { state: "thinking" }, "chat");
    await page.waitForSelector("#action-indicator.visible", { timeout: 10_000 });
    await deliver(page, "companion-talk-requested", { text: "你好呀" }, "chat");
    await page.waitForFunction(() => document.body.dataset.companionState === "talking", null, { timeout: 10_000 });
    await page.waitForFunction(() => document.body.dataset.companionState === "idle", null, { timeout: 15_000 });
    expect(logs.filter((l) => l === "COMPANION_STATE: talking").length).toBeGreaterThan(0);
  });

  it("switches models from the model window", async () => {
    const model = await openWindow(browser, server, "model", {}, { width: 380, height: 760 });
    const { page } = model;
    await page.waitForSelector('.model-card[data-model-key="hiyori_pro_zh"] button', { timeout: 10_000 });
    expect(await page.textContent('.model-card[data-model-key="mao_pro_zh"] button')).toBe("当前使用中");
    await page.screenshot({ path: path.join(shots, "model-window.png") });
    await page.click('.model-card[data-model-key="hiyori_pro_zh"] button');
    await page.waitForFunction(() =>
      (window as unknown as { __fakeShell: { calls: Call[] } }).__fakeShell.calls.some((c) => c.cmd === "hide_model_window"),
    );
    const request = (await calls(page)).find((c) => c.event === "model-switch-requested");
    expect(request).toMatchObject({ target: "main", payload: { modelKey: "hiyori_pro_zh" } });

    // The shell would carry the event to the character window, and its answer back.
    await deliver(main.page, "model-switch-requested", request?.payload, "model");
    await main.page
      .waitForFunction(() =>
        (window as unknown as { __fakeShell: { calls: Call[] } }).__fakeShell.calls.some((c) => c.event === "model-switched"),
      )
      .catch((error: unknown) => {
        console.log(main.logs.slice(-30).join("\n"));
        throw error;
      });
    expect(main.logs.some((l) => l.startsWith("🎭 切换角色:") && l.includes("hiyori_pro_zh"))).toBe(true);
    if (!skipLive2D) {
      await main.page.waitForFunction(
        () => (window as unknown as { __live2dDebugState: { currentCharacter: string } }).__live2dDebugState.currentCharacter === "hiyori_pro_zh",
        null,
        { timeout: 45_000 },
      );
      await main.page.waitForTimeout(1500);
      await main.page.screenshot({ path: path.join(shots, "character-hiyori.png"), omitBackground: true });
    }
    const config = await main.page.evaluate(() => (window as unknown as { __fakeShell: { files: { config: string } } }).__fakeShell.files.config);
    expect(JSON.parse(config).character_type).toBe("hiyori_pro_zh");

    // Both windows share the shell's file store.
    await page.evaluate((text) => {
      (window as unknown as { __fakeShell: { files: { config: string } } }).__fakeShell.files.config = text;
    }, config);
    await deliver(page, "model-switched", { modelKey: "hiyori_pro_zh" }, "main");
    await page.waitForFunction(
      () => document.querySelector('.model-card[data-model-key="hiyori_pro_zh"] button')?.textContent === "当前使用中",
    );
    await page.context().close();
  });

  it.skipIf(skipLive2D)("fits the model into the middle of the stage for a preview picture", async () => {
    const { page } = main;
    type Box = { x: number; y: number; width: number; height: number };
    expect(await page.evaluate("window.__nuvoletDebug.fitCurrentModelForPreview()")).toBe(true);
    const box = (await page.evaluate("window.__nuvoletDebug.getCurrentModelPreviewBounds()")) as Box;
    const stage = (await page.evaluate(
      "(() => { const c = document.querySelector('#character-canvas canvas'); return { width: c.clientWidth, height: c.clientHeight }; })()",
    )) as { width: number; height: number };
    // The model's canvas fills 78 % of the width or 84 % of the height, centred at (50 %, 56 %).
    expect(Math.abs(box.x + box.width / 2 - stage.width / 2)).toBeLessThan(2);
    expect(Math.abs(box.y + box.height / 2 - 0.56 * stage.height)).toBeLessThan(2);
    expect(Math.max(box.width / (0.78 * stage.width), box.height / (0.84 * stage.height))).toBeCloseTo(1, 2);
    await page.waitForTimeout(500);
    const png = await page.screenshot({ path: path.join(shots, "character-preview-fit.png"), omitBackground: true });
    expect(opaqueFraction(png)).toBeGreaterThan(0.05);
  });
});
