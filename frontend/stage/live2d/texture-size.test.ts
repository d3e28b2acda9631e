import { describe, expect, it } from "vitest";
import { halvings, pngSize, texelsPerUnit } from "./texture-size";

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
