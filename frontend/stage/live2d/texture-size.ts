// The size a model's textures are decoded at. A texture far larger than the
// model is ever drawn wastes memory in the page and in the drawing buffer, so
// it is decoded halved, as often as every visible drawable on it keeps one
// texel or more for each pixel of the largest drawing; a texture needed whole
// is kept as it is.

/** Width and height from a PNG's header; null for anything else. */
export function pngSize(bytes: Uint8Array): { width: number; height: number } | null {
  const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (bytes.length < 24 || signature.some((b, i) => bytes[i] !== b)) return null;
  if (String.fromCharCode(...bytes.subarray(12, 16)) !== "IHDR") return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = view.getUint32(16);
  const height = view.getUint32(20);
  return width > 0 && height > 0 ? { width, height } : null;
}

/** What the density needs of each drawable, as the runtime reports it. */
export interface DrawableMeshes {
  count: number;
  textureIndices: ArrayLike<number>;
  opacities: ArrayLike<number>;
  vertexUvs: ArrayLike<number>[];
  vertexPositions: ArrayLike<number>[];
}

/** Axes shorter than this say nothing about the density: collapsed meshes (model units) ... */
const MIN_EXTENT = 0.01;
/** ... and meshes mapped onto a sliver of the texture, such as hit areas (texels). */
const MIN_TEXELS = 4;

/**
 * Texels per model unit of each texture where it is shown most coarsely: the
 * least any visible drawable on it has, comparing its extent in the texture
 * with its extent in the model, on both axes. 0 where no drawable tells.
 */
export function texelsPerUnit(meshes: DrawableMeshes, sizes: readonly { width: number; height: number }[]): number[] {
  const density = sizes.map(() => Infinity);
  for (let d = 0; d < meshes.count; ++d) {
    const t = meshes.textureIndices[d];
    const size = sizes[t];
    if (!size || !(meshes.opacities[d] > 0)) continue;
    const uv = meshes.vertexUvs[d];
    const pos = meshes.vertexPositions[d];
    let u0 = Infinity, u1 = -Infinity, v0 = Infinity, v1 = -Infinity;
    let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
    for (let i = 0; i + 1 < uv.length && i + 1 < pos.length; i += 2) {
      u0 = Math.min(u0, uv[i]); u1 = Math.max(u1, uv[i]);
      v0 = Math.min(v0, uv[i + 1]); v1 = Math.max(v1, uv[i + 1]);
      x0 = Math.min(x0, pos[i]); x1 = Math.max(x1, pos[i]);
      y0 = Math.min(y0, pos[i + 1]); y1 = Math.max(y1, pos[i + 1]);
    }
    const texelsX = (u1 - u0) * size.width, texelsY = (v1 - v0) * size.height;
    if (x1 - x0 >= MIN_EXTENT && texelsX >= MIN_TEXELS) density[t] = Math.min(density[t], texelsX / (x1 - x0));
    if (y1 - y0 >= MIN_EXTENT && texelsY >= MIN_TEXELS) density[t] = Math.min(density[t], texelsY / (y1 - y0));
  }
  return density.map((v) => (Number.isFinite(v) ? v : 0));
}

/**
 * How many times a texture may be halved when the model is drawn at most
 * `pixelsPerUnit` device pixels per model unit: while every drawable keeps at
 * least one texel per pixel. Never below `minSide` texels on a side.
 */
export function halvings(texelsPerModelUnit: number, pixelsPerUnit: number, side: number, minSide = 256): number {
  if (!(texelsPerModelUnit > 0) || !(pixelsPerUnit > 0)) return 0;
  let k = 0;
  while (texelsPerModelUnit / 2 ** (k + 1) >= pixelsPerUnit && side / 2 ** (k + 1) >= minSide) ++k;
  return k;
}

/**
 * A texture with halved copies made when the application was built: its full size and the URLs of
 * its copies, halved once, twice, ... (a model's "<name>.texture-levels.json" beside its model3.json).
 */
export interface TextureLevels {
  width: number;
  height: number;
  halved: string[];
}

/** Same scheme and host (custom schemes have no origin to compare). */
export function sameSite(a: URL, b: URL): boolean {
  return a.protocol === b.protocol && a.host === b.host;
}

/** The sidecar's URL for a model3.json URL; null for a URL of another name. */
export function textureLevelsUrl(modelUrl: string): string | null {
  const url = new URL(modelUrl);
  if (!url.pathname.endsWith(".model3.json")) return null;
  url.pathname = `${url.pathname.slice(0, -".model3.json".length)}.texture-levels.json`;
  url.search = "";
  url.hash = "";
  return url.toString();
}

/**
 * The sidecar's levels for `count` textures, URLs resolved against the model3.json's; null when it
 * does not describe exactly those textures (the model is then loaded from its full textures).
 */
export function parseTextureLevels(json: unknown, count: number, modelUrl: string): TextureLevels[] | null {
  const list = (json as { textures?: unknown } | null)?.textures;
  if (!Array.isArray(list) || list.length !== count) return null;
  const base = new URL(modelUrl);
  const levels: TextureLevels[] = [];
  for (const entry of list as unknown[]) {
    const { width, height, halved } = (entry ?? {}) as Record<string, unknown>;
    if (!Number.isInteger(width) || !Number.isInteger(height) || (width as number) <= 0 || (height as number) <= 0) return null;
    if (!Array.isArray(halved) || !halved.every((h) => typeof h === "string" && h.length > 0)) return null;
    const urls = (halved as string[]).map((h) => new URL(h, base));
    // Copies live beside the model; a sidecar pointing elsewhere is not used.
    if (urls.some((u) => !sameSite(u, base))) return null;
    levels.push({ width: width as number, height: height as number, halved: urls.map((u) => u.toString()) });
  }
  return levels;
}

/**
 * Which file to fetch for a texture that is to be halved `k` times, and how many halvings are left
 * to do after decoding it: the most halved copy that is not smaller than needed.
 */
export function textureSource(full: string, levels: TextureLevels | null, k: number): { url: string; halvings: number } {
  const copies = levels?.halved.length ?? 0;
  const use = Math.min(k, copies);
  return use > 0 && levels ? { url: levels.halved[use - 1], halvings: k - use } : { url: full, halvings: k };
}
