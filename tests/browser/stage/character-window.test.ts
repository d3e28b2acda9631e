// The character window of the real desktop shell under Xvfb, with the real
// backend and a companion on Mao, looked at as the X server shows it:
// at the first start (no stored scale) and at the scales 0.3 and 2 the window
// has the stage's size, the whole model is inside it (nothing drawn touches an
// edge), its outline matches a render of the same model at the same scale in
// Chromium, and her irises are drawn. Skipped when the build holds no shell or
// backend binary or a tool is missing.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import * as harness from "../../app/harness.mjs";
import {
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
  type Box,
  type Picture,
  type StageServer,
} from "./harness";

const skipReason =
  missingBuild() ??
  missingLive2D() ??
  (!existsSync(harness.shellBinary)
    ? `no shell binary at ${harness.shellBinary}`
    : !existsSync(harness.backendBinary)
      ? `no backend binary at ${harness.backendBinary}`
      : harness.requiredToolsMissing().length > 0
        ? `missing tools: ${harness.requiredToolsMissing().join(", ")}`
        : null);

const shots = path.join(harness.artifactsDir, "character-window");
const { waitFor } = harness;
const LOADED = "✅ Live2D 模型加载成功";

function stageSize(scale: number): { width: number; height: number } {
  return { width: Math.floor(480 * scale + 0.5), height: Math.floor(720 * scale + 0.5) };
}

/**
 * The web view's picture has no alpha: the transparent window reads as black.
 * Drawn pixels are the ones that are not (nearly) black.
 */
function drawnAsAlpha(picture: Picture): Picture {
  const rgba = Uint8Array.from(picture.rgba);
  for (let i = 0; i < rgba.length; i += 4) {
    rgba[i + 3] = Math.max(rgba[i] as number, rgba[i + 1] as number, rgba[i + 2] as number) > 12 ? 255 : 0;
  }
  return { ...picture, rgba };
}

/** A fixed-offset time zone in which it is midday now. */
function middayZone(): string {
  const shift = (((12 - new Date().getUTCHours()) % 24) + 24) % 24;
  const hours = shift > 12 ? shift - 24 : shift;
  return hours >= 0 ? `Etc/GMT-${hours}` : `Etc/GMT+${-hours}`;
}

/** Each edge of the outline as a fraction of the picture's size. */
function fractions(box: Box, picture: Picture) {
  return {
    left: box.left / picture.width,
    right: box.right / picture.width,
    top: box.top / picture.height,
    bottom: box.bottom / picture.height,
  };
}

describe.skipIf(skipReason !== null)(`the character window in the desktop shell${skipReason ? ` (skipped: ${skipReason})` : ""}`, () => {
  const desktop = new harness.Desktop();
  let shell: harness.Shell;
  let server: StageServer;
  let browser: Browser;

  beforeAll(async () => {
    mkdirSync(shots, { recursive: true });
    // Tall enough for the window at scale 2 (960 x 1440), which is pictured as the X server shows it.
    await desktop.start({ screen: "1600x1600" });
    const base = desktop.env.NUVOLET_BACKEND_URL;
    const created = (await harness.backendFetch(`${base}/companions`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ name: "Mao", character_type: "mao_pro_zh", personality_tags: ["温柔"], interaction_mode: "work" }),
    }).then((r) => r.json())) as { id: number | string };
    await harness.backendFetch(`${base}/companions/${encodeURIComponent(String(created.id))}/activate`, { method: "POST" });
    // Midday in the shell and in Chromium: the sleep hours' sway and indicator stay out of the picture.
    const zone = middayZone();
    process.env.TZ = zone;
    shell = new harness.Shell(desktop, { env: { TZ: zone } });
    await shell.start();
    await waitFor("the character", async () => shell.stderr.includes(LOADED), { timeout: 90_000 });
    server = await startStageServer();
    browser = await launchChromium();
  }, 240_000);

  afterAll(async () => {
    await browser?.close();
    await server?.close();
    await shell?.stop();
    await desktop.stop();
  });

  /** The same model at the same scale drawn by the document in Chromium, with its transparency. */
  async function reference(scale: number): Promise<Picture> {
    const size = stageSize(scale);
    const { page } = await openWindow(browser, server, "main", {}, size);
    await page.waitForFunction(() => (window as unknown as { __live2dDebugState: { idleActive: boolean } }).__live2dDebugState.idleActive, null, {
      timeout: 60_000,
    });
    if (scale !== 1) {
      await page.evaluate(
        (s) => (window as unknown as { __fakeShell: { deliver(e: string, p: unknown, f: string): void } }).__fakeShell.deliver("scale-change-requested", { scale: s, persist: false }, "settings"),
        scale,
      );
    }
    await page.waitForTimeout(1500);
    const png = await page.screenshot({ path: path.join(shots, `chromium-scale-${scale}.png`), omitBackground: true });
    await page.context().close();
    return decodePng(png);
  }

  it.each([
    ["at the first start", 1],
    ["at scale 0.3", 0.3],
    ["at scale 2", 2],
  ])("%s the window has the stage's size and shows the whole model", async (_name, scale) => {
    const size = stageSize(scale);
    if (scale !== 1) await shell.post("settings", { type: "emit", event: "scale-change-requested", payload: { scale, persist: false }, target: "main" });
    const main = await waitFor(`the window at ${size.width} x ${size.height}`, async () => {
      const found = (await desktop.windows()).find((w) => w.title === "Nuvolet");
      return found?.width === size.width && found.height === size.height ? found : null;
    }, { timeout: 20_000 });
    const file = path.join(shots, `shell-scale-${scale}.png`);
    const irisFloor = 10 * scale * scale;
    let picture = null as unknown as Picture;
    // A blink or a motion with closed eyes hides the irises for a moment: look again a few times.
    for (let attempt = 0; attempt < 10; attempt++) {
      await new Promise((r) => setTimeout(r, 2000));
      // The window as the X server shows it: the page and the character the shell draws under it.
      await desktop.x("import", ["-window", (main as { id: string }).id, file]);
      picture = drawnAsAlpha(decodePng(readFileSync(file)));
      const drawn = opaqueBox(picture);
      if (scale < 1 || (drawn !== null && countPixels(picture, maoEyeBox(picture, drawn), isIrisBlue) >= irisFloor)) break;
    }
    expect([picture.width, picture.height]).toEqual([size.width, size.height]);

    const outline = opaqueBox(picture);
    expect(outline).not.toBeNull();
    const box = outline as Box;
    // Nothing drawn touches an edge of the window: the model is not cut.
    expect(box.left).toBeGreaterThan(0);
    expect(box.top).toBeGreaterThan(0);
    expect(box.right).toBeLessThan(picture.width - 1);
    expect(box.bottom).toBeLessThan(picture.height - 1);

    // The outline is where the document draws it in a browser at the same scale
    // (within the reach of the idle motion, which moves the wand and the body).
    const ref = await reference(scale);
    const refBox = opaqueBox(ref);
    expect(refBox).not.toBeNull();
    const got = fractions(box, picture);
    const want = fractions(refBox as Box, ref);
    for (const edge of ["left", "right", "top", "bottom"] as const) {
      expect(Math.abs(got[edge] - want[edge]), `${edge}: ${got[edge].toFixed(3)} against ${want[edge].toFixed(3)}`).toBeLessThan(0.06);
    }

    // Her irises are drawn (large enough to count from scale 1 on).
    if (scale >= 1) expect(countPixels(picture, maoEyeBox(picture, box), isIrisBlue)).toBeGreaterThanOrEqual(irisFloor);
  }, 120_000);
});
