// The character as drawn by the real runtime and the real display layer in
// Chromium, judged by its pixels: parts drawn through a clipping mask (Mao's
// irises inside the whites of her eyes) must be there, and a model loaded
// again must keep its textures.
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  buildDir,
  countPixels,
  decodePng,
  isIrisBlue,
  launchChromium,
  maoEyeBox,
  missingBuild,
  missingLive2D,
  opaqueBox,
  openWindow,
  startStageServer,
  type StagePage,
  type StageServer,
} from "./harness";

const skip = missingBuild() ?? missingLive2D();
if (skip) console.warn(`Picture tests skipped: ${skip}`);

const shots = path.join(buildDir, "e2e-stage-shots");
const LOADED = "✅ Live2D 模型加载成功";
/** Blank eyes (masked drawables missing) show no iris pixels; drawn irises show about 30 at scale 1. */
const IRIS_MIN = 10;

/** Iris pixels in Mao's eyes in the best of several pictures (a blink or a closed-eye pose hides them for a moment). */
async function irisPixels(page: Page, file: string): Promise<number> {
  let best = 0;
  for (let i = 0; i < 10 && best < IRIS_MIN; i++) {
    if (i > 0) await page.waitForTimeout(250);
    const png = await page.screenshot({ omitBackground: true });
    const picture = decodePng(png);
    const outline = opaqueBox(picture);
    const found = outline ? countPixels(picture, maoEyeBox(picture, outline), isIrisBlue) : 0;
    if (found >= best) {
      best = found;
      writeFileSync(file, png);
    }
  }
  return best;
}

/** Share of the drawn pixels that have colour: a model whose textures are gone is drawn as a black silhouette. */
function colouredShare(png: Buffer): number {
  const picture = decodePng(png);
  const all = { left: 0, top: 0, right: picture.width - 1, bottom: picture.height - 1 };
  const drawn = countPixels(picture, all, () => true);
  return drawn === 0 ? 0 : countPixels(picture, all, (r, g, b) => Math.max(r, g, b) > 80) / drawn;
}

describe.skipIf(skip)("the character as drawn", () => {
  let server: StageServer;
  let browser: Browser;
  let main: StagePage;

  const loads = () => main.logs.filter((l) => l === LOADED).length;
  const deliver = (event: string, payload: unknown) =>
    main.page.evaluate(
      ([e, p]) => (window as unknown as { __fakeShell: { deliver(e: unknown, p: unknown, s: string): void } }).__fakeShell.deliver(e, p, "model"),
      [event, payload] as const,
    );

  beforeAll(async () => {
    mkdirSync(shots, { recursive: true });
    server = await startStageServer();
    browser = await launchChromium();
    main = await openWindow(browser, server, "main");
    await main.page.waitForFunction(() => (window as unknown as { __live2dDebugState: { idleActive: boolean } }).__live2dDebugState.idleActive, null, {
      timeout: 60_000,
    });
  });

  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  it("draws Mao's irises inside the whites of her eyes", async () => {
    expect(await irisPixels(main.page, path.join(shots, "mao-eyes.png"))).toBeGreaterThanOrEqual(IRIS_MIN);
  });

  it.each([
    ["the same model again", ["mao_pro_zh"]],
    ["another model and then Mao again", ["hiyori_pro_zh", "mao_pro_zh"]],
  ])("keeps the textures when loading %s", async (name, keys) => {
    for (const modelKey of keys) {
      const before = loads();
      await deliver("model-switch-requested", { modelKey });
      await expect.poll(loads, { timeout: 60_000, interval: 200 }).toBeGreaterThan(before);
    }
    await main.page.waitForTimeout(1000);
    const png = await main.page.screenshot({ path: path.join(shots, `mao-reloaded-${keys.length}.png`), omitBackground: true });
    expect(colouredShare(png), name).toBeGreaterThan(0.8);
    expect(await irisPixels(main.page, path.join(shots, `mao-reloaded-eyes-${keys.length}.png`))).toBeGreaterThanOrEqual(IRIS_MIN);
  });
});
