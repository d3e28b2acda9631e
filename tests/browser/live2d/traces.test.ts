// Parameter traces of our layer against the previous one over 10 s of every
// motion of every model: the render check page logs the parameters every
// second through both layers. Everything that motions, expressions, pose and
// breath drive must agree within 1e-4; the physics outputs are printed as a
// share of their parameter's range.
import { readFile } from "node:fs/promises";
import path from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { assetRoot } from "../stage/harness";
import {
  launchWebGlChromium,
  missingRenderCheck,
  motionsOf,
  runRenderCheck,
  sampleModels,
  samplesDir,
  startCheckServer,
  type CheckServer,
} from "./harness";

const skip = missingRenderCheck();
const models = (process.env.NUVOLET_TRACE_MODELS ?? "").split(",").filter(Boolean);
const chosen = models.length > 0 ? models : sampleModels();

let server: CheckServer;
let browser: Browser;

beforeAll(async () => {
  if (skip) return;
  server = await startCheckServer();
  browser = await launchWebGlChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function physicsOutputs(name: string): Promise<Set<string>> {
  const model = JSON.parse(await readFile(path.join(samplesDir, name, `${name}.model3.json`), "utf8"));
  const file = model.FileReferences?.Physics;
  const out = new Set<string>();
  if (!file) return out;
  const physics = JSON.parse(await readFile(path.join(samplesDir, name, file), "utf8"));
  for (const s of physics.PhysicsSettings ?? []) for (const o of s.Output ?? []) out.add(o.Destination?.Id);
  return out;
}

describe.skipIf(skip || chosen.length === 0)("parameter traces against the previous layer", () => {
  for (const name of chosen) {
    it(`${name}: every motion, 10 s`, async () => {
      const outputs = await physicsOutputs(name);
      const motions = await motionsOf(name);
      const physicsErrors: number[] = [];
      let checked = 0;
      for (const m of motions) {
        const q = `model=${encodeURIComponent(name)}&motion=${encodeURIComponent(m.group)}:${m.index}&frames=600&blink=0&trace=60`;
        const ours = await runRenderCheck(browser, server.origin, q);
        const old = await runRenderCheck(browser, server.origin, q + "&layer=old");
        if (old.status.startsWith("RENDER failed")) {
          // A model the previous layer cannot load either (a newer moc3 version): both say so.
          expect(ours.status).toMatch(/^RENDER failed /);
          continue;
        }
        expect(ours.status, q).toBe(`RENDER done ${name}`);
        expect(ours.traces.map((t) => t.step)).toEqual(old.traces.map((t) => t.step));
        ours.traces.forEach((t, k) => {
          const o = old.traces[k].params;
          for (const [id, v] of Object.entries(o)) {
            if (outputs.has(id)) {
              physicsErrors.push(Math.abs(t.params[id] - v));
              continue;
            }
            expect(Math.abs(t.params[id] - v), `${q} ${id} at step ${t.step}`).toBeLessThanOrEqual(1e-4);
            checked++;
          }
        });
      }
      const worst = physicsErrors.length ? Math.max(...physicsErrors) : 0;
      console.log(`TRACE ${name}: ${checked} values within 1e-4; physics outputs: largest difference ${worst.toFixed(4)}`);
    }, 900_000);
  }
});
