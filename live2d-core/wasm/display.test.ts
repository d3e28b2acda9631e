// @vitest-environment node
// The display layer (pixi.js + its Cubism 4 build) on top of our live2dcubismcore.min.js
// in Debian's Chromium: Mao loads, its idle motion runs and it is drawn.
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, sep } from "node:path";
import { chromium } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
// @ts-ignore plain ES module shared with the benchmark script
import { coreScriptPath, repoRoot, samplesDir } from "./load-core.mjs";

const CHROMIUM = process.env.NUVOLET_CHROMIUM ?? "/usr/bin/chromium";
const script: string = coreScriptPath();
const samples: string = samplesDir();
const ready = existsSync(script) && existsSync(join(samples, "Mao", "Mao.model3.json")) && existsSync(CHROMIUM);
if (!ready) {
  console.warn(`display-layer test skipped: needs ${script}, the Live2D samples at ${samples} and ${CHROMIUM}`);
}

const modules = join(repoRoot, "node_modules");
const fixedFiles: Record<string, string> = {
  "/core.js": script,
  "/pixi.js": join(modules, "pixi.js/dist/browser/pixi.min.js"),
  "/cubism4.js": join(modules, "pixi-live2d-display/dist/cubism4.min.js"),
};
const types: Record<string, string> = {
  ".js": "text/javascript", ".json": "application/json", ".png": "image/png", ".moc3": "application/octet-stream",
};

const page = `<!doctype html><html><body>
<script src="/core.js"></script><script src="/pixi.js"></script><script src="/cubism4.js"></script>
<script>
window.run = async () => {
  const app = new PIXI.Application({ width: 300, height: 400, backgroundAlpha: 0, preserveDrawingBuffer: true });
  document.body.appendChild(app.view);
  const model = await PIXI.live2d.Live2DModel.from("/samples/Mao/Mao.model3.json", { autoInteract: false });
  model.scale.set(400 / model.internalModel.originalHeight);
  app.stage.addChild(model);
  const core = model.internalModel.coreModel.getModel();
  const before = Array.from(core.parameters.values);
  await new Promise((r) => setTimeout(r, 1500));
  app.render();
  const pixels = app.renderer.extract.pixels(app.stage);
  let drawn = 0;
  for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) ++drawn;
  const after = Array.from(core.parameters.values);
  return {
    drawables: core.drawables.count,
    drawn,
    moved: before.some((v, i) => v !== after[i]),
  };
};
</script></body></html>`;

function serve(): Promise<Server> {
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    let file: string | undefined = fixedFiles[url.pathname];
    if (url.pathname === "/") {
      res.writeHead(200, { "content-type": "text/html" }).end(page);
      return;
    }
    if (!file && url.pathname.startsWith("/samples/")) {
      const candidate = normalize(join(samples, decodeURIComponent(url.pathname.slice("/samples/".length))));
      if (candidate.startsWith(samples + sep)) file = candidate;
    }
    if (!file || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

describe.skipIf(!ready)("display layer on our runtime", () => {
  let server: Server;
  let profile: string;
  beforeAll(async () => {
    server = await serve();
    profile = mkdtempSync(join(tmpdir(), "l2d-chromium-"));
  });
  afterAll(async () => {
    await new Promise((r) => server?.close(r));
    if (profile) rmSync(profile, { recursive: true, force: true });
  });

  it("loads Mao, runs its motion and draws it", async () => {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ["--no-sandbox", "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    try {
      const tab = await context.newPage();
      const errors: string[] = [];
      tab.on("pageerror", (e) => errors.push(String(e)));
      const port = (server.address() as { port: number }).port;
      await tab.goto(`http://127.0.0.1:${port}/`);
      const result = await tab.evaluate(() => (window as any).run());
      // Set L2D_DISPLAY_SCREENSHOT=<file.png> to look at what the display layer drew.
      if (process.env.L2D_DISPLAY_SCREENSHOT) await tab.screenshot({ path: process.env.L2D_DISPLAY_SCREENSHOT });
      expect(errors).toEqual([]);
      expect(result.drawables).toBeGreaterThan(100);
      expect(result.moved).toBe(true);
      expect(result.drawn).toBeGreaterThan(300 * 400 * 0.05);
    } finally {
      await context.close();
    }
  }, 120_000);
});
