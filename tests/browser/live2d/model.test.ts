// The model object on real sample characters, in the browser: placement and
// bounds, hit areas by drawable bounds, gaze, lip sync, parameter sets from
// outside, motion groups and expressions.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Live2DModelLike } from "../../../frontend/stage/live2d-runtime";
import type { Live2DModel } from "../../../frontend/stage/live2d";
import { bundleForPage, launchWebGlChromium, missingRenderCheck, sampleModels, startCheckServer, type CheckServer } from "./harness";

const samples = sampleModels();
const skip = missingRenderCheck() ?? (samples.includes("Hiyori") && samples.includes("Mao") ? null : "no Hiyori and Mao samples");

let server: CheckServer;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  if (skip) return;
  const file = await bundleForPage("frontend/stage/live2d/index.ts", "live2d-layer-test.js");
  server = await startCheckServer({ "/layer-under-test.js": file });
  browser = await launchWebGlChromium();
  page = await browser.newPage();
  await page.goto(`${server.origin}/render-check.html?model=`);
  await page.addScriptTag({ url: `${server.origin}/vendor/live2dcubismcore.min.js` });
  await page.addScriptTag({ url: `${server.origin}/layer-under-test.js` });
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

// The stage can drive our model as it drives the previous layer's.
export type StageDrivesOurModel = Live2DModel extends Live2DModelLike ? true : never;
const drivable: StageDrivesOurModel = true;
void drivable;

type Page$ = typeof page;
async function withModel<T>(p: Page$, name: string, body: string): Promise<T> {
  return p.evaluate(
    async ({ name, body }) => {
      const layer = (window as unknown as { layer: Record<string, unknown> }).layer;
      const from = (layer.Live2DModel as { from(url: string, o?: object): Promise<unknown> }).from;
      const model = await from(`/live2d/${name}/${name}.model3.json`, { random: () => 0.5 });
      const fn = new Function("model", "layer", `return (async () => { ${body} })();`);
      return fn(model, layer);
    },
    { name, body },
  ) as Promise<T>;
}

describe.skipIf(skip)("model", () => {
  it("is as large as its canvas times its scale; bounds follow position and scale", async () => {
    const r = await withModel<{ w: number; h: number; b: { x: number; y: number; width: number; height: number }; cw: number; ch: number }>(
      page,
      "Hiyori",
      `model.scale.set(0.5); model.x = 10; model.y = 20;
       return { w: model.width, h: model.height, b: model.getBounds(), cw: model.canvasInfo.width, ch: model.canvasInfo.height };`,
    );
    expect(r.w).toBeCloseTo(r.cw * 0.5, 6);
    expect(r.h).toBeCloseTo(r.ch * 0.5, 6);
    expect(r.b).toEqual({ x: 10, y: 20, width: r.w, height: r.h });
  });

  it("hits a hit area inside its drawable's bounds only, at any placement", async () => {
    const r = await withModel<Array<[string[], string[], string[]]>>(
      page,
      "Hiyori",
      `const out = [];
       for (const [s, x, y] of [[1, 0, 0], [0.25, 100, 50]]) {
         model.scale.set(s); model.x = x; model.y = y; model.update(16);
         const id = model.settings.hitAreas[0].id;
         const b = model.drawableBounds(id);
         out.push([model.hitTest(b.x + b.width / 2, b.y + b.height / 2), model.hitTest(b.x - 5, b.y - 5), model.hitTest(b.x + 1, b.y + 1)]);
       }
       return out;`,
    );
    for (const [centre, outside, corner] of r) {
      expect(centre).toEqual(["Body"]);
      expect(outside).toEqual([]);
      expect(corner).toEqual(["Body"]);
    }
  });

  it("turns head, body and eyes toward a focused point, eased over several frames", async () => {
    const r = await withModel<{ first: number[]; later: number[] }>(
      page,
      "Hiyori",
      `model.breathEnabled = false; model.eyeBlinkEnabled = false; model.idleGroup = "none";
       const b = model.getBounds();
       model.focus(b.x + b.width, b.y);
       const read = () => ["ParamAngleX", "ParamAngleY", "ParamBodyAngleX", "ParamEyeBallX"].map((id) => model.params.get(model.params.indexOf(id)));
       model.update(1000 / 60);
       const first = read();
       for (let i = 0; i < 120; i++) model.update(1000 / 60);
       return { first, later: read() };`,
    );
    expect(r.first[0]).toBeGreaterThan(0);
    expect(r.first[0]).toBeLessThan(r.later[0]);
    expect(r.later[0]).toBeCloseTo(30, 3);
    expect(r.later[1]).toBeCloseTo(30, 3);
    expect(r.later[2]).toBeCloseTo(10, 3);
    expect(r.later[3]).toBeCloseTo(1, 3);
  });

  it("holds the lip-sync value until it is set to 0; other parameters set from outside last one frame", async () => {
    const r = await withModel<number[]>(
      page,
      "Hiyori",
      `model.breathEnabled = false; model.idleGroup = "none";
       const mouth = model.params.indexOf("ParamMouthOpenY");
       const angle = model.params.indexOf("ParamAngleY");
       model.setParameterValueById("ParamMouthOpenY", 0.8);
       model.setParameterValueById("ParamAngleY", -30);
       model.update(16);
       const a = [model.params.get(mouth), model.params.get(angle)];
       model.update(16);
       const b = [model.params.get(mouth), model.params.get(angle)];
       model.setParameterValueById("ParamMouthOpenY", 0);
       model.update(16);
       model.update(16);
       return [...a, ...b, model.params.get(mouth)];`,
    );
    expect(r.map((v) => Number(v.toFixed(4)))).toEqual([0.8, -30, 0.8, 0, 0]);
  });

  it("gives the stage its lip-sync ids and takes its parameter sets", async () => {
    const r = await withModel<[string[], number]>(
      page,
      "Hiyori",
      `model.breathEnabled = false; model.idleGroup = "none";
       model.internalModel.coreModel.setParameterValueById(model.internalModel.idParamBodyAngleX, 7, 1);
       model.update(16);
       return [model.internalModel.settings.getLipSyncParameters(), model.params.get(model.params.indexOf("ParamBodyAngleX"))];`,
    );
    expect(r[0]).toEqual(["ParamMouthOpenY"]);
    expect(r[1]).toBeCloseTo(7, 5);
  });

  it("starts group motions and refuses groups it lacks and lower priorities", async () => {
    const r = await withModel<boolean[]>(
      page,
      "Hiyori",
      `model.idleGroup = "none";
       return [
         await model.motion("Missing"),
         await model.motion("TapBody"),
         await model.motion("Idle", 0, layer.Priority.Idle),
         await model.motion("Idle", 1, layer.Priority.Force),
       ];`,
    );
    expect(r).toEqual([false, true, false, true]);
  });

  it("sets a named expression once, and picks another one at random without a name", async () => {
    const r = await withModel<Array<boolean | string | null>>(
      page,
      "Mao",
      `const first = await model.expression("exp_02");
       const again = await model.expression("exp_02");
       const missing = await model.expression("nope");
       const random = await model.expression();
       return [first, again, missing, random, model.expressions.current];`,
    );
    expect(r.slice(0, 4)).toEqual([true, false, false, true]);
    expect(r[4]).not.toBe("exp_02");
  });

  it("kept for the shell, fetches no texture it hands over by path, and fetches one only when its bytes are asked for", async () => {
    const r = await page.evaluate(async () => {
      const layer = (window as unknown as { layer: Record<string, unknown> }).layer;
      const from = (layer.Live2DModel as { from(url: string, o?: object): Promise<{ takeFiles(): { textures: Array<{ url: string; bytes(): Promise<ArrayBuffer> }> } | null }> }).from;
      const url = new URL("/live2d/Hiyori/Hiyori.model3.json", location.href).toString();
      const settings = await (await fetch(url)).json();
      const textures = settings.FileReferences.Textures as string[];
      const asked: string[] = [];
      const fetcher = async (input: string) => {
        asked.push(new URL(input).pathname);
        // The sidecar as the build makes it: each texture's size and a halved copy beside it.
        if (input.endsWith(".texture-levels.json")) {
          return new Response(JSON.stringify({ textures: textures.map((t) => ({ width: 2048, height: 2048, halved: [t] })) }));
        }
        return fetch(input);
      };
      const model = await from(url, { fetch: fetcher, keepFiles: true, largestDrawing: { width: 400, height: 600 }, random: () => 0.5 });
      const before = asked.filter((a) => a.endsWith(".png")).length;
      const files = model.takeFiles()!;
      const bytes = await files.textures[0].bytes();
      const head = Array.from(new Uint8Array(bytes.slice(0, 4)));
      return { before, after: asked.filter((a) => a.endsWith(".png")).length, count: files.textures.length, head };
    });
    expect(r.count).toBeGreaterThan(0);
    expect(r.before).toBe(0);
    expect(r.after).toBe(1);
    expect(r.head).toEqual([137, 80, 78, 71]);
  });
});
