// @vitest-environment node
// Switching models gives the runtime's heap back: each model's parsed moc and
// its deformed arrays are released when the model is destroyed.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
// @ts-ignore plain ES module shared with the runtime's tests
import { coreScriptPath, loadCore, samplesDir } from "./load-core.mjs";
import { Live2DModel } from "../../frontend/stage/live2d/model";

const models = ["Mao", "Hiyori"].map((name) => join(samplesDir(), name, `${name}.model3.json`));
const ready = existsSync(coreScriptPath()) && models.every((m) => existsSync(m));
if (!ready) console.warn(`model memory test skipped: needs ${coreScriptPath()} and the Live2D samples`);

// The samples straight from disk; textures are not decoded here (no image decoder under Node).
const fromDisk = (async (input: string | URL | Request) => {
  const path = decodeURIComponent(new URL(String(input)).pathname);
  if (!existsSync(path)) return new Response(null, { status: 404 });
  return new Response(readFileSync(path));
}) as typeof fetch;

describe.skipIf(!ready)("model loading on the runtime", () => {
  it("decodes textures no larger than the largest drawing needs, and whole without one", async () => {
    loadCore();
    const g = globalThis as unknown as { createImageBitmap?: unknown };
    const saved = g.createImageBitmap;
    const asked: (ImageBitmapOptions | undefined)[] = [];
    g.createImageBitmap = async (_blob: Blob, options?: ImageBitmapOptions) => {
      asked.push(options);
      return { width: options?.resizeWidth ?? 2048, height: options?.resizeHeight ?? 2048, close() {} };
    };
    try {
      const sizes: Record<string, string[]> = {};
      // The character window's largest drawing at scale 1 and at scale 2 (the largest), one four
      // times that, and none.
      for (const [name, box] of [["small", { width: 432, height: 662 }], ["window", { width: 864, height: 1325 }], ["huge", { width: 3456, height: 5300 }], ["unbounded", undefined]] as const) {
        for (const path of models) {
          asked.length = 0;
          const model = await Live2DModel.from(`file://${path}`, { fetch: fromDisk, largestDrawing: box });
          sizes[`${name} ${path.split("/").at(-2)}`] = model.textures.map((t) => `${t.width}x${t.height}`);
          model.destroy();
        }
      }
      console.log("decoded texture sizes:", JSON.stringify(sizes));
      // Mao's coarsest drawables need its texture whole at the window's largest scale, Hiyori's
      // half of theirs; a drawing half that size needs half as much again.
      expect(sizes["window Mao"]).toEqual(["2048x2048"]);
      expect(sizes["window Hiyori"]).toEqual(["1024x1024", "1024x1024"]);
      expect(sizes["small Mao"]).toEqual(["1024x1024"]);
      expect(sizes["huge Hiyori"]).toEqual(["2048x2048", "2048x2048"]);
      expect(sizes["unbounded Mao"]).toEqual(["2048x2048"]);
    } finally {
      g.createImageBitmap = saved;
    }
  }, 120_000);


  it("leave the runtime's heap where it was after the first", async () => {
    const core = loadCore();
    const g = globalThis as unknown as { createImageBitmap?: unknown };
    const saved = g.createImageBitmap;
    g.createImageBitmap = async () => ({ width: 1, height: 1, close() {} });
    try {
      const heap: number[] = [];
      let shown: Live2DModel | null = null;
      for (let i = 0; i <= 21; ++i) {
        const next = await Live2DModel.from(`file://${models[i % 2]}`, { fetch: fromDisk });
        shown?.destroy();
        shown = next;
        heap.push(core._heapInUseBytes());
      }
      shown?.destroy();
      // heap[k]: after switch k (Mao and Hiyori in turn). A model left behind adds about half a
      // megabyte to each; the allocator's own book-keeping moves by a few dozen bytes.
      console.log(`runtime heap in use: after switch 1 ${heap[1]} bytes, after switch 21 ${heap[21]} bytes`);
      expect(Math.abs(heap[21] - heap[1])).toBeLessThan(4096);
      expect(Math.abs(heap[20] - heap[2])).toBeLessThan(4096);
    } finally {
      g.createImageBitmap = saved;
    }
  }, 120_000);

  it("a load that fails after the moc was read gives the heap back and names what failed", async () => {
    const core = loadCore();
    const g = globalThis as unknown as { createImageBitmap?: unknown };
    const saved = g.createImageBitmap;
    g.createImageBitmap = async () => ({ width: 1, height: 1, close() {} });
    // The moc arrives; one texture, the physics or the picture decoder fails.
    const without = (part: string) => (async (input: string | URL | Request) =>
      String(input).includes(part) ? new Response(null, { status: 404 }) : fromDisk(input)) as typeof fetch;
    const cases: [string, typeof fetch, RegExp][] = [
      ["a texture", without(".png"), /texture_00\.png: HTTP 404/],
      ["the physics", without(".physics3.json"), /physics3\.json: HTTP 404/],
    ];
    try {
      (await Live2DModel.from(`file://${models[0]}`, { fetch: fromDisk })).destroy();
      const before = core._heapInUseBytes();
      for (const [what, fetcher, error] of cases) {
        await expect(Live2DModel.from(`file://${models[0]}`, { fetch: fetcher }), what).rejects.toThrow(error);
        expect(Math.abs(core._heapInUseBytes() - before), what).toBeLessThan(4096);
      }
      g.createImageBitmap = async () => {
        throw new Error("undecodable");
      };
      await expect(Live2DModel.from(`file://${models[0]}`, { fetch: fromDisk })).rejects.toThrow("undecodable");
      expect(Math.abs(core._heapInUseBytes() - before)).toBeLessThan(4096);
    } finally {
      g.createImageBitmap = saved;
    }
  }, 120_000);
});
