// The renderer drawing small hand-made models: one quad per drawable over a
// white texture, read back pixel by pixel. Each case breaks visibly when its
// feature is missing (a clip ignored, a blend drawn as normal, a back face shown).
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bundleForPage, launchWebGlChromium, missingRenderCheck, startCheckServer, type CheckServer } from "./harness";

const skip = missingRenderCheck();

interface QuadSpec {
  /** Stage rectangle [x0, y0, x1, y1] in pixels of a 100 × 100 stage. */
  rect: [number, number, number, number];
  flags?: number;
  masks?: number[];
  opacity?: number;
  multiply?: [number, number, number];
  screen?: [number, number, number];
  order?: number;
  /** Winding turned around: the quad faces away. */
  back?: boolean;
  /** Texture colour (premultiplied RGBA 0..255). */
  color?: [number, number, number, number];
}

let server: CheckServer;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  if (skip) return;
  const file = await bundleForPage("frontend/stage/live2d/renderer.ts", "live2d-renderer-test.js");
  server = await startCheckServer({ "/renderer-under-test.js": file });
  browser = await launchWebGlChromium();
  page = await browser.newPage();
  await page.goto(`${server.origin}/render-check.html?model=`);
  await page.addScriptTag({ url: `${server.origin}/renderer-under-test.js` });
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

/**
 * Draws the quads on a 100 × 100 stage and returns the RGBA of the given points. With `moves`,
 * those quads are then moved to their new rectangles and the stage drawn again (a second frame).
 */
async function draw(
  quads: QuadSpec[],
  points: Array<[number, number]>,
  resolution = 1,
  moves: Array<[number, [number, number, number, number]]> = [],
): Promise<number[][]> {
  return page.evaluate(
    async ({ quads, points, resolution, moves }) => {
      const w = window as unknown as { layer: { Live2DRenderer: new (o: object) => { render(i: unknown[]): void; view: HTMLCanvasElement } } };
      const textures = await Promise.all(
        quads.map((q) => {
          const c = q.color ?? [255, 255, 255, 255];
          const data = new ImageData(new Uint8ClampedArray([...c, ...c, ...c, ...c]), 2, 2);
          return createImageBitmap(data, { premultiplyAlpha: "none" });
        }),
      );
      const n = quads.length;
      // Model units are stage pixels with y up: the stage maps (x, y) to (x, 100 - y).
      const corners = ([x0, y0, x1, y1]: number[]) => [x0, 100 - y0, x1, 100 - y0, x1, 100 - y1, x0, 100 - y1];
      const positions = quads.map((q) => new Float32Array(corners(q.rect)));
      const model = {
        opacity: 1,
        textures,
        unitToStage: () => [1, 0, 0, -1, 0, 100],
        core: {
          drawables: {
            count: n,
            ids: quads.map((_, i) => `D${i}`),
            constantFlags: Uint8Array.from(quads, (q) => q.flags ?? 0),
            textureIndices: Int32Array.from(quads, (_, i) => i),
            maskCounts: Int32Array.from(quads, (q) => q.masks?.length ?? 0),
            masks: quads.map((q) => Int32Array.from(q.masks ?? [])),
            vertexCounts: new Int32Array(n).fill(4),
            indexCounts: new Int32Array(n).fill(6),
            // Counter-clockwise on screen faces the viewer; the back quads wind the other way.
            indices: quads.map((q) => Uint16Array.from(q.back ? [0, 1, 2, 0, 2, 3] : [0, 2, 1, 0, 3, 2])),
            vertexUvs: quads.map(() => new Float32Array([0, 0, 1, 0, 1, 1, 0, 1])),
            dynamicFlags: new Uint8Array(n).fill(1),
            renderOrders: Int32Array.from(quads, (q, i) => q.order ?? i),
            opacities: Float32Array.from(quads, (q) => q.opacity ?? 1),
            multiplyColors: Float32Array.from(quads.flatMap((q) => [...(q.multiply ?? [1, 1, 1]), 1])),
            screenColors: Float32Array.from(quads.flatMap((q) => [...(q.screen ?? [0, 0, 0]), 1])),
            vertexPositions: positions,
          },
        },
      };
      const canvas = document.createElement("canvas");
      const renderer = new w.layer.Live2DRenderer({ width: 100, height: 100, resolution, canvas });
      renderer.render([model]);
      if (moves.length > 0) {
        // The runtime updates its position arrays in place between frames.
        for (const [i, rect] of moves) positions[i].set(corners(rect));
        renderer.render([model]);
      }
      const gl = canvas.getContext("webgl2") as WebGL2RenderingContext;
      return points.map(([x, y]) => {
        const px = new Uint8Array(4);
        gl.readPixels(Math.floor(x * resolution), Math.floor((100 - y) * resolution) - 1, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
        return Array.from(px);
      });
    },
    { quads, points, resolution, moves },
  );
}

const ADDITIVE = 1;
const MULTIPLICATIVE = 2;
const DOUBLE_SIDED = 4;
const INVERTED = 8;

describe.skipIf(skip)("renderer", () => {
  it("draws a quad with its texture colour and nothing around it", async () => {
    const [inside, outside] = await draw([{ rect: [20, 20, 80, 80], color: [255, 0, 0, 255], flags: DOUBLE_SIDED }], [[50, 50], [10, 10]]);
    expect(inside).toEqual([255, 0, 0, 255]);
    expect(outside).toEqual([0, 0, 0, 0]);
  });

  it("draws a drawable that moved between frames at its new place, and one that stayed where it was", async () => {
    const [left, right, still] = await draw(
      [
        { rect: [0, 0, 30, 50], color: [255, 0, 0, 255], flags: DOUBLE_SIDED },
        { rect: [0, 60, 100, 100], color: [0, 255, 0, 255], flags: DOUBLE_SIDED },
      ],
      [[15, 25], [85, 25], [50, 80]],
      1,
      [[0, [70, 0, 100, 50]]],
    );
    expect(left).toEqual([0, 0, 0, 0]);
    expect(right).toEqual([255, 0, 0, 255]);
    expect(still).toEqual([0, 255, 0, 255]);
  });

  it("keeps back faces of one-sided drawables out and draws double-sided ones from both sides", async () => {
    const [oneSided, doubleSided, front] = await draw(
      [
        { rect: [0, 0, 30, 100], back: true },
        { rect: [35, 0, 65, 100], back: true, flags: DOUBLE_SIDED },
        { rect: [70, 0, 100, 100] },
      ],
      [[15, 50], [50, 50], [85, 50]],
    );
    expect(oneSided[3]).toBe(0);
    expect(doubleSided[3]).toBe(255);
    expect(front[3]).toBe(255);
  });

  it("clips a drawable to its mask, and to the mask's outside when inverted", async () => {
    const mask = { rect: [0, 0, 50, 100] as [number, number, number, number], opacity: 0, flags: DOUBLE_SIDED };
    const [clippedIn, clippedOut] = await draw(
      [mask, { rect: [0, 0, 100, 100], masks: [0], color: [0, 0, 255, 255], flags: DOUBLE_SIDED }],
      [[25, 50], [75, 50]],
    );
    expect(clippedIn).toEqual([0, 0, 255, 255]);
    expect(clippedOut[3]).toBe(0);
    const [invIn, invOut] = await draw(
      [mask, { rect: [0, 0, 100, 100], masks: [0], color: [0, 0, 255, 255], flags: DOUBLE_SIDED | INVERTED }],
      [[25, 50], [75, 50]],
    );
    expect(invIn[3]).toBe(0);
    expect(invOut).toEqual([0, 0, 255, 255]);
  });

  it("clips to the union of a drawable's masks; drawables with other mask sets keep their own", async () => {
    const left = { rect: [0, 0, 50, 100] as [number, number, number, number], opacity: 0, flags: DOUBLE_SIDED };
    const top = { rect: [0, 0, 100, 50] as [number, number, number, number], opacity: 0, flags: DOUBLE_SIDED };
    const full = [0, 0, 100, 100] as [number, number, number, number];
    const points: Array<[number, number]> = [[25, 25], [75, 25], [25, 75], [75, 75]];
    const blue = [0, 0, 255, 255];
    const union = await draw([left, top, { rect: full, masks: [0, 1], color: [0, 0, 255, 255], flags: DOUBLE_SIDED }], points);
    expect(union).toEqual([blue, blue, blue, [0, 0, 0, 0]]);
    const apart = await draw(
      [
        left,
        top,
        { rect: full, masks: [0], color: [255, 0, 0, 255], flags: DOUBLE_SIDED },
        { rect: full, masks: [1], color: [0, 255, 0, 255], flags: DOUBLE_SIDED },
        { rect: full, masks: [0], color: [0, 0, 128, 128], flags: DOUBLE_SIDED },
      ],
      points,
    );
    // Green over the top half, red then half-transparent blue (same mask as red) over the left half.
    expect(apart).toEqual([
      [0, 127, 128, 255],
      [0, 255, 0, 255],
      [127, 0, 128, 255],
      [0, 0, 0, 0],
    ]);
  });

  it.each([
    ["normal", 0, [128, 128, 128, 255]],
    ["additive", ADDITIVE, [255, 128, 128, 255]],
    ["multiplicative", MULTIPLICATIVE, [128, 0, 0, 255]],
  ] as Array<[string, number, number[]]>)("blends %s over what is below", async (_name, flags, expected) => {
    const [px] = await draw(
      [
        { rect: [0, 0, 100, 100], color: [255, 0, 0, 255], flags: DOUBLE_SIDED },
        { rect: [0, 0, 100, 100], color: [128, 128, 128, 255], flags: flags | DOUBLE_SIDED },
      ],
      [[50, 50]],
    );
    px.forEach((v, i) => expect(Math.abs(v - expected[i])).toBeLessThanOrEqual(2));
  });

  it("applies opacity, multiply and screen colours on premultiplied colour", async () => {
    const [half, multiplied, screened] = await draw(
      [
        { rect: [0, 0, 30, 100], opacity: 0.5, flags: DOUBLE_SIDED },
        { rect: [35, 0, 65, 100], multiply: [1, 0.5, 0], flags: DOUBLE_SIDED },
        { rect: [70, 0, 100, 100], color: [0, 0, 0, 255], screen: [0, 0.5, 1], flags: DOUBLE_SIDED },
      ],
      [[15, 50], [50, 50], [85, 50]],
    );
    [128, 128, 128, 128].forEach((v, i) => expect(Math.abs(half[i] - v)).toBeLessThanOrEqual(1));
    [255, 128, 0, 255].forEach((v, i) => expect(Math.abs(multiplied[i] - v)).toBeLessThanOrEqual(1));
    [0, 128, 255, 255].forEach((v, i) => expect(Math.abs(screened[i] - v)).toBeLessThanOrEqual(1));
  });

  it("draws in render order, not in drawable order", async () => {
    const [px] = await draw(
      [
        { rect: [0, 0, 100, 100], color: [255, 0, 0, 255], order: 1, flags: DOUBLE_SIDED },
        { rect: [0, 0, 100, 100], color: [0, 255, 0, 255], order: 0, flags: DOUBLE_SIDED },
      ],
      [[50, 50]],
    );
    expect(px).toEqual([255, 0, 0, 255]);
  });

  it("draws at the device pixel ratio: the backing store is the size times the resolution", async () => {
    const [edgeIn, edgeOut] = await draw([{ rect: [0, 0, 50.25, 100], flags: DOUBLE_SIDED }], [[49.9, 50], [50.6, 50]], 2);
    expect(edgeIn[3]).toBe(255);
    expect(edgeOut[3]).toBe(0);
  });

  it("draws again after its WebGL context was lost and restored", async () => {
    const result = await page.evaluate(async () => {
      const w = window as unknown as { layer: { Live2DRenderer: new (o: object) => { render(i: unknown[]): void; onRestored: () => void; contextLost: boolean } } };
      const canvas = document.createElement("canvas");
      const renderer = new w.layer.Live2DRenderer({ width: 100, height: 100, canvas });
      const circle = { kind: "circle", color: 0xffb6c1, x: 50, y: 50, radius: 30 };
      const gl = canvas.getContext("webgl2") as WebGL2RenderingContext;
      const lose = gl.getExtension("WEBGL_lose_context");
      if (!lose) return null;
      const restored = new Promise<void>((resolve) => (renderer.onRestored = () => resolve()));
      lose.loseContext();
      await new Promise((r) => setTimeout(r, 50));
      const lostFlag = renderer.contextLost;
      renderer.render([circle]);
      lose.restoreContext();
      await restored;
      renderer.render([circle]);
      const px = new Uint8Array(4);
      gl.readPixels(50, 50, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
      return { lostFlag, px: Array.from(px) };
    });
    expect(result).not.toBeNull();
    expect(result?.lostFlag).toBe(true);
    expect(result?.px).toEqual([0xff, 0xb6, 0xc1, 255]);
  });
});
