// Shared set-up of the stage's browser tests and figures: a loopback HTTP
// server for the built asset root plus the few backend endpoints the
// character and model windows call, Debian's Chromium, and pages that load
// the bundled document as one window label with the fake shell bridge.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { existsSync } from "node:fs";
import { readFile, stat } from "node:fs/promises";
import path from "node:path";
import { inflateSync } from "node:zlib";
import { chromium, type Browser, type Page } from "playwright-core";
import { CHROMIUM_ARGS, CHROMIUM_PATH } from "../../support/chromium";
import { fakeShellBridgeScript, type FakeShellOptions } from "../../support/fake-shell-bridge";

export const buildDir = path.resolve(process.env.NUVOLET_BUILD_DIR ?? path.join(__dirname, "..", "..", "..", "build"));
export const assetRoot = path.join(buildDir, "asset-root");
export const CHROMIUM = CHROMIUM_PATH;

/** Why the stage cannot be tested against the build, or null when it can. */
export function missingBuild(): string | null {
  if (!existsSync(CHROMIUM)) return `${CHROMIUM} is not installed`;
  if (!existsSync(path.join(assetRoot, "index.html"))) return `no bundled document in ${assetRoot}`;
  return null;
}

/** Why the packaged Mao cannot be loaded through the Core script, or null. */
export function missingLive2D(): string | null {
  const core = path.join(assetRoot, "vendor", "live2dcubismcore.min.js");
  if (!existsSync(core)) return `the Cubism Core script was not built (${core})`;
  const mao = path.join(assetRoot, "live2d", "mao_pro_zh", "runtime", "mao_pro.moc3");
  if (!existsSync(mao)) return `the packaged models were not laid out (${mao})`;
  return null;
}

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json; charset=utf-8",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".moc3": "application/octet-stream",
};

export interface FakeBackend {
  imported: Array<{ id: number | string; name: string; model_path: string }>;
  catalog: Array<{ key: string; name: string; preview_path: string }>;
  active: Record<string, unknown> | null;
}

export function defaultBackend(): FakeBackend {
  return {
    imported: [],
    catalog: [],
    active: {
      id: 1,
      name: "Mao",
      character_type: "mao_pro_zh",
      personality_tags: ["温柔"],
      interaction_mode: "work",
      is_active: true,
    },
  };
}

export interface StageServer {
  origin: string;
  backend: FakeBackend;
  close(): Promise<void>;
}

function json(res: ServerResponse, status: number, body: unknown): void {
  res.writeHead(status, { "content-type": "application/json; charset=utf-8", "access-control-allow-origin": "*" });
  res.end(JSON.stringify(body));
}

export async function startStageServer(backend: FakeBackend = defaultBackend()): Promise<StageServer> {
  const server: Server = createServer(async (req: IncomingMessage, res: ServerResponse) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const p = decodeURIComponent(url.pathname);
    if (p === "/companions/active") return backend.active ? json(res, 200, backend.active) : json(res, 404, {});
    if (p === "/companions") return json(res, 200, backend.active ? [backend.active] : []);
    if (p === "/models/imported") return json(res, 200, backend.imported);
    if (p === "/models/catalog") return json(res, 200, backend.catalog);
    if (p.startsWith("/proactive/")) return json(res, 200, { content: "" });
    const file = path.resolve(assetRoot, "." + (p === "/" ? "/index.html" : p));
    if (!file.startsWith(assetRoot + path.sep)) return json(res, 403, {});
    try {
      if (!(await stat(file)).isFile()) throw new Error("not a file");
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      json(res, 404, { detail: "not found" });
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("no server address");
  return {
    origin: `http://127.0.0.1:${address.port}`,
    backend,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // WebGL in software: the character is drawn with it.
    args: [...CHROMIUM_ARGS, "--use-angle=swiftshader", "--enable-unsafe-swiftshader"],
  });
}

export interface StagePage {
  page: Page;
  logs: string[];
}

/** Opens the bundled document as the window `label`, with the fake shell bridge. */
export async function openWindow(
  browser: Browser,
  server: StageServer,
  label: string,
  options: Omit<FakeShellOptions, "label" | "backendBaseUrl"> = {},
  viewport = { width: 480, height: 720 },
): Promise<StagePage> {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const logs: string[] = [];
  page.on("console", (message) => logs.push(message.text()));
  page.on("pageerror", (error) => logs.push(`PAGE ERROR ${error.message}`));
  await page.addInitScript(fakeShellBridgeScript({ ...options, label, backendBaseUrl: server.origin }));
  await page.goto(`${server.origin}/index.html`);
  return { page, logs };
}

/** Fraction of pixels with some opacity in a PNG screenshot taken with omitBackground. */
export function opaqueFraction(png: Buffer): number {
  const { width, height, rgba } = decodePng(png);
  let opaque = 0;
  for (let i = 3; i < rgba.length; i += 4) if ((rgba[i] as number) > 16) opaque++;
  return opaque / (width * height);
}

export interface Picture {
  width: number;
  height: number;
  rgba: Uint8Array;
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** The smallest box (inclusive pixel edges) holding every pixel with alpha above 16, or null. */
export function opaqueBox(picture: Picture): Box | null {
  let box: Box | null = null;
  for (let y = 0; y < picture.height; y++) {
    for (let x = 0; x < picture.width; x++) {
      if ((picture.rgba[(y * picture.width + x) * 4 + 3] as number) <= 16) continue;
      if (!box) box = { left: x, top: y, right: x, bottom: y };
      else {
        box.left = Math.min(box.left, x);
        box.right = Math.max(box.right, x);
        box.top = Math.min(box.top, y);
        box.bottom = Math.max(box.bottom, y);
      }
    }
  }
  return box;
}

/** How many opaque pixels inside `box` (clipped to the picture) satisfy `test`. */
export function countPixels(picture: Picture, box: Box, test: (r: number, g: number, b: number) => boolean): number {
  let n = 0;
  for (let y = Math.max(0, box.top); y <= Math.min(picture.height - 1, box.bottom); y++) {
    for (let x = Math.max(0, box.left); x <= Math.min(picture.width - 1, box.right); x++) {
      const i = (y * picture.width + x) * 4;
      if ((picture.rgba[i + 3] as number) < 200) continue;
      if (test(picture.rgba[i] as number, picture.rgba[i + 1] as number, picture.rgba[i + 2] as number)) n++;
    }
  }
  return n;
}

/**
 * Where Mao's eyes are in a picture of the stage: a box below the top of the
 * opaque outline (the hat's tip) and around the stage's middle, wide enough
 * for the head's idle movements. In stage fractions of a picture whose model
 * was laid out by the stage at any scale.
 */
export function maoEyeBox(picture: Picture, outline: Box): Box {
  const s = picture.width / 480;
  return {
    left: Math.round(180 * s),
    right: Math.round(310 * s),
    top: Math.round(outline.top + 45 * s),
    bottom: Math.round(outline.top + 140 * s),
  };
}

/** Mao's irises are a deep blue that nothing else near her eyes has (her hair's streaks are a light cyan). */
export const isIrisBlue = (r: number, g: number, b: number): boolean => b > 120 && b - g > 70 && b - r > 100;

/** A minimal decoder for the 8-bit, non-interlaced RGB/RGBA PNGs that Chromium writes. */
export function decodePng(png: Buffer): { width: number; height: number; rgba: Uint8Array } {
  let offset = 8;
  let width = 0;
  let height = 0;
  let colorType = 0;
  const idat: Buffer[] = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString("ascii", offset + 4, offset + 8);
    const data = png.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[12] !== 0) throw new Error("unsupported PNG");
      colorType = data[9] as number;
    } else if (type === "IDAT") {
      idat.push(data);
    }
    offset += 12 + length;
  }
  const channels = colorType === 6 ? 4 : colorType === 2 ? 3 : 0;
  if (!channels) throw new Error(`unsupported PNG color type ${colorType}`);
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = new Uint8Array(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)] as number;
    const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = y * stride;
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? (pixels[row + x - channels] as number) : 0;
      const b = y > 0 ? (pixels[row - stride + x] as number) : 0;
      const c = x >= channels && y > 0 ? (pixels[row - stride + x - channels] as number) : 0;
      let v = src[x] as number;
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[row + x] = v & 0xff;
    }
  }
  if (channels === 4) return { width, height, rgba: pixels };
  const rgba = new Uint8Array(width * height * 4);
  for (let i = 0, j = 0; i < pixels.length; i += 3, j += 4) {
    rgba[j] = pixels[i] as number;
    rgba[j + 1] = pixels[i + 1] as number;
    rgba[j + 2] = pixels[i + 2] as number;
    rgba[j + 3] = 255;
  }
  return { width, height, rgba };
}
