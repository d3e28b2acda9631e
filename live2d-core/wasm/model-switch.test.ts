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

describe.skipIf(!ready)("model switches", () => {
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
});
