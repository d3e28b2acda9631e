// Pictures of the render check page through our layer and through the
// previous one, and through our layer's software drawing and its WebGL
// drawing: three motions of every sample character after 1.5 s. The share of
// differing pixels (2 % colour tolerance) is printed for each and must stay
// within 1 %.
import { describe, expect, it } from "vitest";
import {
  differingFraction,
  missingRenderCheck,
  motionsOf,
  runRenderCheck,
  sampleModels,
} from "./harness";
import { useOracle } from "./oracle-session";

const skip = missingRenderCheck();
// By default the two characters that ship with the program; NUVOLET_PICTURE_MODELS=all (or a list) for more.
const wanted = process.env.NUVOLET_PICTURE_MODELS ?? "Mao,Hiyori";
const chosen = wanted === "all" ? sampleModels() : wanted.split(",").filter((m) => sampleModels().includes(m));
/** Share of pixels that may differ: edges rasterised a little differently, never a part. */
const AT_MOST = 0.01;

const session = useOracle(skip);

describe.skipIf(skip)("pictures against the previous layer", () => {
  for (const name of chosen) {
    it(`${name}: three motions`, async () => {
      for (const m of (await motionsOf(name)).slice(0, 3)) {
        const q = `model=${encodeURIComponent(name)}&motion=${encodeURIComponent(m.group)}:${m.index}&frames=90&blink=0`;
        const old = await runRenderCheck(session.browser, session.server.origin, q + "&layer=old");
        const ours = await runRenderCheck(session.browser, session.server.origin, q);
        if (old.status.startsWith("RENDER failed")) {
          expect(ours.status).toMatch(/^RENDER failed /);
          continue;
        }
        expect(ours.status).toBe(`RENDER done ${name}`);
        const fraction = differingFraction(ours.png, old.png, 0.02);
        console.log(`PICTURE ${name} ${m.group}:${m.index} differing ${(fraction * 100).toFixed(2)} %`);
        expect(fraction, q).toBeLessThanOrEqual(AT_MOST);
      }
    }, 600_000);
  }
});

describe.skipIf(skip)("software drawing against WebGL drawing", () => {
  for (const name of chosen) {
    it(`${name}: three motions`, async () => {
      for (const m of (await motionsOf(name)).slice(0, 3)) {
        const q = `model=${encodeURIComponent(name)}&motion=${encodeURIComponent(m.group)}:${m.index}&frames=90&blink=0`;
        const webgl = await runRenderCheck(session.browser, session.server.origin, q);
        const software = await runRenderCheck(session.browser, session.server.origin, q + "&drawing=software");
        expect(software.status, q).toBe(webgl.status);
        if (webgl.status.startsWith("RENDER failed")) continue;
        const fraction = differingFraction(software.png, webgl.png, 0.02);
        console.log(`PICTURE software ${name} ${m.group}:${m.index} differing ${(fraction * 100).toFixed(2)} %`);
        expect(fraction, q).toBeLessThanOrEqual(AT_MOST);
      }
    }, 600_000);
  }
});
