// Shared set-up of the display layer's browser tests and figures: a loopback
// server for the built asset root with the sample characters under live2d/,
// Debian's Chromium with software WebGL, the render check page through our
// layer and through the previous one, and picture and parameter comparisons.
import { createServer, type Server } from "node:http";
import { existsSync, readdirSync } from "node:fs";
import { mkdir, readFile, stat, writeFile } from "node:fs/promises";
import { build } from "esbuild";
import path from "node:path";
import { chromium, type Browser } from "playwright-core";
import { CHROMIUM_ARGS, CHROMIUM_PATH } from "../../support/chromium";
import { pathToFileURL } from "node:url";
import { assetRoot, buildDir, decodePng } from "../stage/harness";

export { decodePng };

export const samplesDir = path.resolve(
  process.env.NUVOLET_LIVE2D_SAMPLES ?? path.join(__dirname, "..", "..", "..", "..", "shared", "live2d", "samples"),
);

/** Why the render check cannot run, or null when it can. */
export function missingRenderCheck(): string | null {
  if (!existsSync(CHROMIUM_PATH)) return `${CHROMIUM_PATH} is not installed`;
  if (!existsSync(path.join(assetRoot, "render-check.html"))) return `no render check page in ${assetRoot}`;
  if (!existsSync(path.join(assetRoot, "vendor", "live2dcubismcore.min.js"))) return "the runtime script was not built";
  return null;
}

/** Sample characters found beside the checkout (folder names). */
export function sampleModels(): string[] {
  if (!existsSync(samplesDir)) return [];
  return readdirSync(samplesDir)
    .filter((name) => existsSync(path.join(samplesDir, name, `${name}.model3.json`)))
    .sort();
}

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".json": "application/json; charset=utf-8",
  ".png": "image/png",
};

export interface CheckServer {
  origin: string;
  close(): Promise<void>;
}

/**
 * Serves the asset root; /live2d/NAME/... of a sample character comes from the samples folder.
 * With `overlay`, the render check page and the scripts come from that folder instead.
 */
export async function startCheckServer(extra: Record<string, string> = {}, overlay?: string): Promise<CheckServer> {
  const server: Server = createServer(async (req, res) => {
    const p = decodeURIComponent(new URL(req.url ?? "/", "http://127.0.0.1").pathname);
    let base = overlay && (p === "/render-check.html" || p.startsWith("/assets/")) ? overlay : assetRoot;
    let rel = "." + p;
    const sample = /^\/live2d\/([^/]+)\/(.+)$/.exec(p);
    if (sample && existsSync(path.join(samplesDir, sample[1], `${sample[1]}.model3.json`))) {
      base = path.join(samplesDir, sample[1]);
      rel = sample[2];
    }
    const file = extra[p] ?? path.resolve(base, rel);
    if (!extra[p] && !file.startsWith(base + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (!(await stat(file)).isFile()) throw new Error("not a file");
      res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
      res.end(req.method === "HEAD" ? undefined : await readFile(file));
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("no server address");
  return {
    origin: `http://127.0.0.1:${address.port}`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

/**
 * Builds the render check page with the previous display layer (which the product's build leaves
 * out) into the build folder, and serves it over the asset root: `&layer=old` then works.
 */
export async function startOracleServer(): Promise<CheckServer> {
  const outdir = path.join(buildDir, "asset-root-old-layer");
  const script = path.join(__dirname, "..", "..", "..", "scripts", "build-document.mjs");
  const { buildDocument } = (await import(pathToFileURL(script).href)) as {
    buildDocument(options: { outdir: string; oldLayer: boolean }): Promise<unknown>;
  };
  await buildDocument({ outdir, oldLayer: true });
  return startCheckServer({}, outdir);
}

/**
 * Bundles a module of the display layer as a plain page script that sets the global `layer`,
 * written under node_modules/.cache; answers the file, to be served with `startCheckServer`.
 */
export async function bundleForPage(entry: string, name: string): Promise<string> {
  const root = path.join(__dirname, "..", "..", "..");
  const bundle = await build({
    absWorkingDir: root,
    entryPoints: [entry],
    bundle: true,
    format: "iife",
    globalName: "layer",
    write: false,
    logLevel: "warning",
  });
  const file = path.join(root, "node_modules", ".cache", name);
  await mkdir(path.dirname(file), { recursive: true });
  await writeFile(file, bundle.outputFiles[0].text);
  return file;
}

export function launchWebGlChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: [...CHROMIUM_ARGS.filter((a) => a !== "--disable-gpu"), "--use-angle=swiftshader", "--enable-unsafe-swiftshader"],
  });
}

export interface CheckResult {
  lines: string[];
  status: string;
  params: Record<string, number> | null;
  traces: Array<{ step: number; params: Record<string, number> }>;
  /** The page's top left 480 × 720 (empty when not asked for). */
  png: Buffer;
}

/** Opens the render check page with the query and waits for its RENDER line. */
export async function runRenderCheck(
  browser: Browser,
  origin: string,
  query: string,
  options: { picture?: boolean } = {},
): Promise<CheckResult> {
  const page = await browser.newPage({ viewport: { width: 480, height: 720 } });
  try {
    const lines: string[] = [];
    let done: (line: string) => void = () => {};
    const finished = new Promise<string>((resolve) => (done = resolve));
    page.on("console", (m) => {
      const t = m.text();
      lines.push(t);
      if (t.startsWith("RENDER ")) done(t);
    });
    await page.goto(`${origin}/render-check.html?${query}`);
    const status = await Promise.race([
      finished,
      new Promise<string>((resolve) => setTimeout(() => resolve("RENDER timed out"), 90_000)),
    ]);
    const png =
      options.picture === false
        ? Buffer.alloc(0)
        : await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: 480, height: 720 }, timeout: 120_000 });
    const dump = lines.find((l) => l.startsWith("PARAMS "));
    const traces = lines
      .filter((l) => l.startsWith("TRACE "))
      .map((l) => {
        const space = l.indexOf(" ", 6);
        return { step: Number(l.slice(6, space)), params: JSON.parse(l.slice(space + 1)) as Record<string, number> };
      });
    return { lines, status, params: dump ? JSON.parse(dump.slice(7)) : null, traces, png };
  } finally {
    await page.close();
  }
}

/**
 * Share of pixels whose colour differs by more than `tolerance` (0..1 of the
 * channel range) in any channel, colours compared premultiplied by alpha.
 */
export function differingFraction(a: Buffer, b: Buffer, tolerance = 0.02): number {
  const pa = decodePng(a);
  const pb = decodePng(b);
  if (pa.width !== pb.width || pa.height !== pb.height) return 1;
  const limit = tolerance * 255;
  let differing = 0;
  for (let i = 0; i < pa.rgba.length; i += 4) {
    const aa = pa.rgba[i + 3] / 255;
    const ab = pb.rgba[i + 3] / 255;
    let over = Math.abs(pa.rgba[i + 3] - pb.rgba[i + 3]) > limit;
    for (let c = 0; c < 3 && !over; c++) over = Math.abs(pa.rgba[i + c] * aa - pb.rgba[i + c] * ab) > limit;
    if (over) differing++;
  }
  return differing / (pa.width * pa.height);
}

/** Motion groups and member counts of a sample character's model3.json. */
export async function motionsOf(name: string): Promise<Array<{ group: string; index: number }>> {
  const json = JSON.parse(await readFile(path.join(samplesDir, name, `${name}.model3.json`), "utf8"));
  const out: Array<{ group: string; index: number }> = [];
  for (const [group, list] of Object.entries((json.FileReferences?.Motions ?? {}) as Record<string, unknown[]>)) {
    list.forEach((_, index) => out.push({ group, index }));
  }
  return out;
}
