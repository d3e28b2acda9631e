// The feelings of a reply on the packaged models in Chromium: each sentence's
// feeling shows on the model (its parameters traced while it fades in, holds
// and fades out) while the mouth moves, and a picture of every feeling is kept.
import { mkdirSync } from "node:fs";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildDir, defaultBackend, launchChromium, missingBuild, missingLive2D, openWindow, startStageServer, type StageServer } from "./harness";

const skip = missingBuild() ?? missingLive2D();
if (skip) console.warn(`Feeling tests skipped: ${skip}`);

const shots = process.env.NUVOLET_FEELING_SHOTS ?? path.join(buildDir, "e2e-feeling-shots");

type Debug = { modelParameter(id: string): number | null; holdStill(): boolean };
type State = { idleActive: boolean; speaking: boolean; lastEmotion: string; mouthOpen: number };

const param = (page: Page, id: string) =>
  page.evaluate((p) => (window as unknown as { __nuvoletDebug: Debug }).__nuvoletDebug.modelParameter(p), id);
const debugState = (page: Page) => page.evaluate(() => (window as unknown as { __live2dDebugState: State }).__live2dDebugState);

async function waitUntil(probe: () => Promise<boolean>, what: string, timeout = 15_000): Promise<void> {
  const end = Date.now() + timeout;
  while (!(await probe())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function deliver(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(
    ([e, p]) => (window as unknown as { __fakeShell: { deliver(e: unknown, p: unknown, s: unknown): void } }).__fakeShell.deliver(e, p, "chat"),
    [event, payload] as const,
  );
}

/**
 * For each model and feeling: a parameter the look moves, and the side it
 * moves it to (1 up, -1 down), as read from the look chosen for that model.
 */
const CASES: Record<string, Array<[string, string, 1 | -1]>> = {
  mao_pro_zh: [
    ["joy", "ParamEyeLSmile", 1],
    ["sad", "ParamBrowLForm", -1],
    ["surprised", "ParamEyeBallForm", -1],
    ["angry", "ParamMouthAngry", 1],
    ["shy", "ParamCheek", 1],
    ["thinking", "ParamBrowLY", 1],
  ],
  hiyori_pro_zh: [
    ["joy", "ParamEyeLSmile", 1],
    ["sad", "ParamBrowLForm", -1],
    ["surprised", "ParamBrowLY", 1],
    ["angry", "ParamBrowLAngle", 1],
    ["shy", "ParamCheek", 1],
    ["thinking", "ParamEyeBallX", 1],
  ],
};

describe.skipIf(skip).each(Object.keys(CASES))("the feelings of a reply on %s", (modelKey) => {
  let server: StageServer;
  let browser: Browser;
  let page: Page;
  let reply = 1;
  const holdStill = () => page.evaluate(() => (window as unknown as { __nuvoletDebug: Debug }).__nuvoletDebug.holdStill());

  beforeAll(async () => {
    mkdirSync(shots, { recursive: true });
    const backend = defaultBackend();
    backend.active = { ...backend.active!, character_type: modelKey };
    server = await startStageServer(backend);
    browser = await launchChromium();
    ({ page } = await openWindow(browser, server, "main", {
      files: { config: JSON.stringify({ character_type: modelKey, companion_id: 1, interaction_mode: "work" }) },
    }));
    await page.waitForFunction(() => (window as unknown as { __live2dDebugState?: State }).__live2dDebugState?.idleActive === true, null, {
      timeout: 60_000,
    });
    // Motions move the same parameters as the looks; they stop so the trace shows the look alone
    // (twice: a greeting whose file was still loading starts after the first stop).
    expect(await holdStill()).toBe(true);
    await page.waitForTimeout(2000);
    await holdStill();
    await page.waitForTimeout(500);
  }, 90_000);

  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  it.each(CASES[modelKey]!)("%s moves %s, fading in, held while spoken and 2 s more, then fading out", async (feeling, id, side) => {
    // A motion that began late on a busy machine (a greeting whose file was slow) would move the same parameters.
    await holdStill();
    await page.waitForTimeout(300);
    const before = (await param(page, id))!;
    const moved = (v: number | null) => v !== null && side * (v - before) > 0.3;
    const text = "今天天气真的很好，我们一起出去走走吧。"; // about 4 s paced by its characters
    await deliver(page, "companion-sentence", { reply: reply++, index: 0, text, feeling, at: Date.now() });
    await deliver(page, "companion-talk-requested", { text });
    // Timings are loose: the machine may be busy, and the page then updates the model less often.
    await waitUntil(async () => moved(await param(page, id)), `${id} to move`);
    expect(await debugState(page)).toMatchObject({ speaking: true, lastEmotion: feeling });
    await page.waitForTimeout(400); // the rest of the fade-in, for the picture
    await page.screenshot({ path: path.join(shots, `${modelKey}-${feeling}.png`), omitBackground: true });
    await page.waitForFunction(() => !(window as unknown as { __live2dDebugState: State }).__live2dDebugState.speaking, null, { timeout: 20_000 });
    expect((await debugState(page)).mouthOpen).toBe(0);
    expect(moved(await param(page, id))).toBe(true); // still held after the reply
    await waitUntil(async () => Math.abs((await param(page, id))! - before) < 0.05, `${id} to return to ${before}`, 30_000);
  }, 90_000);
});
