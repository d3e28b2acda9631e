// Parameter traces of our layer against the previous one over 10 s of every
// motion of every model: the render check page logs the parameters every
// second through both layers. Everything that motions, expressions, pose and
// breath drive must agree within 1e-4, the physics outputs within 1e-3 of
// their parameter's range.
import { readFile } from "node:fs/promises";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { assetRoot } from "../stage/harness";
import {
  missingRenderCheck,
  motionsOf,
  runRenderCheck,
  sampleModels,
  samplesDir,
} from "./harness";
import { useOracle } from "./oracle-session";

const skip = missingRenderCheck();
// Both layers advance the models without drawing (&draw=0), so the time is the
// loading and the updates: every sample by default; NUVOLET_TRACE_MODELS takes
// a comma-separated list of samples instead.
const wanted = process.env.NUVOLET_TRACE_MODELS ?? "all";
const chosen = wanted === "all" ? sampleModels() : wanted.split(",").filter((m) => sampleModels().includes(m));

const session = useOracle(skip);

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
        const q = `model=${encodeURIComponent(name)}&motion=${encodeURIComponent(m.group)}:${m.index}&frames=600&blink=0&trace=60&draw=0`;
        const ours = await runRenderCheck(session.browser, session.server.origin, q, { picture: false });
        const old = await runRenderCheck(session.browser, session.server.origin, q + "&layer=old", { picture: false });
        if (old.status.startsWith("RENDER failed")) {
          // A model the previous layer cannot load either (a newer moc3 version): both say so.
          expect(ours.status).toMatch(/^RENDER failed /);
          continue;
        }
        expect(ours.status, q).toBe(`RENDER done ${name}`);
        expect(ours.traces.map((t) => t.step)).toEqual(old.traces.map((t) => t.step));
        const rangeLine = ours.lines.find((l) => l.startsWith("RANGES "));
        expect(rangeLine, q).toBeDefined();
        const ranges = JSON.parse(rangeLine!.slice(7)) as Record<string, [number, number]>;
        ours.traces.forEach((t, k) => {
          const o = old.traces[k].params;
          for (const [id, v] of Object.entries(o)) {
            if (outputs.has(id)) {
              const [min, max] = ranges[id];
              const share = Math.abs(t.params[id] - v) / (max - min || 1);
              physicsErrors.push(share);
              expect(share, `${q} ${id} (physics) at step ${t.step}`).toBeLessThanOrEqual(1e-3);
              continue;
            }
            expect(Math.abs(t.params[id] - v), `${q} ${id} at step ${t.step}`).toBeLessThanOrEqual(1e-4);
            checked++;
          }
        });
      }
      const worst = physicsErrors.length ? Math.max(...physicsErrors) : 0;
      console.log(`TRACE ${name}: ${checked} values within 1e-4; physics outputs: largest difference ${(worst * 100).toFixed(4)} % of the range`);
    }, 900_000);
  }
});
