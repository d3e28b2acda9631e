import { describe, expect, it } from "vitest";
import { halvings, parseTextureLevels, pngSize, texelsPerUnit, textureLevelsUrl, textureSource } from "./texture-size";

function pngHeader(width: number, height: number): Uint8Array {
  const bytes = new Uint8Array(33);
  bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  const view = new DataView(bytes.buffer);
  view.setUint32(16, width);
  view.setUint32(20, height);
  return bytes;
}

describe("texture sizes", () => {
  it("reads a PNG's size from its header and nothing from other bytes", () => {
    const jpeg = new Uint8Array(32).fill(0xff);
    const cases: [string, Uint8Array, { width: number; height: number } | null][] = [
      ["a 2048 by 1024 PNG", pngHeader(2048, 1024), { width: 2048, height: 1024 }],
      ["a header cut short", pngHeader(2048, 1024).subarray(0, 20), null],
      ["a JPEG", jpeg, null],
      ["a PNG of no width", pngHeader(0, 16), null],
    ];
    for (const [name, bytes, size] of cases) expect(pngSize(bytes), name).toEqual(size);
  });

  it("takes each texture's density from the visible drawable that shows it most coarsely", () => {
    // Texture 0: drawable 0 spreads half the width over 2 units (256 texels a unit), drawable 1 a
    // quarter over 1 unit (256 along x, 512 along y over half a unit); drawable 2 is hidden, drawable
    // 3 collapsed, drawable 4 a hit area on a sliver of the texture: none of them counts.
    // Texture 1: one drawable, 128 a unit. Texture 2: nothing on it.
    const meshes = {
      count: 6,
      textureIndices: [0, 0, 0, 0, 0, 1],
      opacities: [1, 1, 0, 1, 1, 1],
      vertexUvs: [[0, 0, 0.5, 0.5], [0.5, 0.5, 0.75, 0.75], [0, 0, 1, 1], [0, 0, 0.5, 0.5], [0, 0, 0.001, 0.001], [0, 0, 1, 1]],
      vertexPositions: [[-1, -1, 1, 1], [0, 0, 1, 0.5], [0, 0, 100, 100], [0, 0, 0.001, 0.001], [0, 0, 5, 5], [0, 0, 4, 4]],
    };
    const density = texelsPerUnit(meshes, [{ width: 1024, height: 1024 }, { width: 512, height: 512 }, { width: 64, height: 64 }]);
    expect(density).toEqual([256, 128, 0]);
  });

  it("halves a texture while every pixel of the largest drawing keeps a texel, down to a floor", () => {
    const cases: [string, number, number, number, number][] = [
      // texels per unit, pixels per unit, side, halvings
      ["five texels a pixel: twice", 500, 100, 2048, 2],
      ["exactly two: once", 200, 100, 2048, 1],
      ["just under two: never", 199, 100, 2048, 0],
      ["fewer texels than pixels: never", 50, 100, 2048, 0],
      ["a small texture stops at 256", 10_000, 1, 512, 1],
      ["no density known: never", 0, 100, 2048, 0],
    ];
    for (const [name, texels, pixels, side, k] of cases) expect(halvings(texels, pixels, side), name).toBe(k);
  });
});

describe("halved copies made at build time", () => {
  const model = "nuvolet://app/live2d/mao/runtime/mao.model3.json";
  const copies = ["mao.4096/t.1.png", "mao.4096/t.2.png"];
  const resolved = copies.map((c) => `nuvolet://app/live2d/mao/runtime/${c}`);

  it("finds the list beside a model3.json and nowhere else", () => {
    expect(textureLevelsUrl(`${model}?v=2`)).toBe("nuvolet://app/live2d/mao/runtime/mao.texture-levels.json");
    expect(textureLevelsUrl("http://127.0.0.1:8/models/7/model.json")).toBeNull();
  });

  it("uses a list only when it describes exactly the model's textures, beside the model", () => {
    const entry = { width: 2048, height: 2048, halved: copies };
    const cases: [string, unknown, number, unknown][] = [
      ["one texture with two copies", { textures: [entry] }, 1, [{ width: 2048, height: 2048, halved: resolved }]],
      ["one texture without copies", { textures: [{ ...entry, halved: [] }] }, 1, [{ width: 2048, height: 2048, halved: [] }]],
      ["another number of textures", { textures: [entry] }, 2, null],
      ["no list (the page's fallback answer)", null, 1, null],
      ["a size that is not a whole number", { textures: [{ ...entry, width: 20.5 }] }, 1, null],
      ["a copy that is not a name", { textures: [{ ...entry, halved: [3] }] }, 1, null],
      ["a copy on another host", { textures: [{ ...entry, halved: ["http://elsewhere/t.png"] }] }, 1, null],
    ];
    for (const [name, json, count, levels] of cases) expect(parseTextureLevels(json, count, model), name).toEqual(levels);
  });

  it("fetches the most halved copy that is not smaller than needed, and halves the rest after decoding", () => {
    const levels = { width: 2048, height: 2048, halved: resolved };
    const cases: [string, number, typeof levels | null, { url: string; halvings: number }][] = [
      ["needed whole", 0, levels, { url: "full.png", halvings: 0 }],
      ["halved once", 1, levels, { url: resolved[0], halvings: 0 }],
      ["halved twice", 2, levels, { url: resolved[1], halvings: 0 }],
      ["halved more often than there are copies", 3, levels, { url: resolved[1], halvings: 1 }],
      ["no copies", 2, null, { url: "full.png", halvings: 2 }],
    ];
    for (const [name, k, l, source] of cases) expect(textureSource("full.png", l, k), name).toEqual(source);
  });
});
