#!/usr/bin/env node
// Figures of our display layer beside the previous one (printed, never
// asserted): per-frame time of update and drawing for Mao and Hiyori in the
// same run, the time from page start to the first drawn frame, and the bytes
// of each layer's scripts (minified, as the document build bundles them).
import { build } from "esbuild";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { brotliCompressSync, gzipSync } from "node:zlib";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const frames = Number(process.env.NUVOLET_FIGURE_FRAMES ?? 200);
const runs = Number(process.env.NUVOLET_FIGURE_RUNS ?? 3);

mkdirSync(path.join(root, "node_modules", ".cache"), { recursive: true });
const helpers = path.join(root, "node_modules", ".cache", "live2d-figures-helpers.mjs");
await build({
  entryPoints: [path.join(root, "tests", "browser", "live2d", "harness.ts")],
  bundle: true,
  platform: "node",
  format: "esm",
  outfile: helpers,
  external: ["playwright-core", "esbuild"],
  banner: {
    js: `import { createRequire } from "node:module"; const require = createRequire(${JSON.stringify(path.join(root, "package.json"))}); const __dirname = ${JSON.stringify(path.join(root, "tests", "browser", "live2d"))};`,
  },
  logLevel: "warning",
});
const h = await import(pathToFileURL(helpers).href);

/** Minified bytes of everything the entries load, chunks of dynamic imports included. */
async function bundleBytes(entries) {
  const result = await build({
    absWorkingDir: root,
    entryPoints: entries,
    bundle: true,
    splitting: true,
    minify: true,
    format: "esm",
    target: ["es2020"],
    outdir: path.join(root, "node_modules", ".cache", "live2d-figures-bytes"),
    write: false,
    legalComments: "none",
    logLevel: "warning",
  });
  const sum = { raw: 0, gzip: 0, brotli: 0 };
  for (const file of result.outputFiles) {
    if (!file.path.endsWith(".js")) continue;
    const bytes = Buffer.from(file.contents);
    sum.raw += bytes.length;
    sum.gzip += gzipSync(bytes, { level: 9 }).length;
    sum.brotli += brotliCompressSync(bytes).length;
  }
  return sum;
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const value = (lines, prefix, key) => {
  const line = lines.find((l) => l.startsWith(prefix));
  if (!line) return NaN;
  const m = key ? new RegExp(`${key}=([0-9.]+)`).exec(line) : /([0-9.]+)$/.exec(line);
  return m ? Number(m[1]) : NaN;
};

const server = await h.startOracleServer();
const browser = await h.launchWebGlChromium();
const figures = { frame_ms: {}, first_frame_ms: {}, script_bytes: {} };
try {
  for (const [key, motion] of [["mao_pro_zh", "Idle:0"], ["hiyori_pro_zh", "Idle:0"]]) {
    const row = { ours: [], old: [] };
    const start = { ours: [], old: [] };
    for (let r = 0; r < runs; r++) {
      for (const layer of ["ours", "old"]) {
        const extra = layer === "old" ? "&layer=old" : "";
        const bench = await h.runRenderCheck(browser, server.origin, `model=${key}&motion=${motion}&frames=60&bench=${frames}${extra}`, { picture: false });
        row[layer].push(value(bench.lines, "BENCH ", "median_ms"));
        const first = await h.runRenderCheck(browser, server.origin, `model=${key}&frames=0${extra}`, { picture: false });
        start[layer].push(value(first.lines, "FIRST_FRAME "));
      }
    }
    const ours = median(row.ours);
    const old = median(row.old);
    figures.frame_ms[key] = { ours, old, ratio: Number((ours / old).toFixed(3)) };
    figures.first_frame_ms[key] = { ours: median(start.ours), old: median(start.old) };
  }
  figures.script_bytes = {
    document: await bundleBytes(["frontend/main.ts"]),
    ours: await bundleBytes(["frontend/stage/live2d/index.ts", "frontend/stage/webgl-renderer.ts"]),
    old: await bundleBytes(["frontend/stage/live2d/render-check-old.ts"]),
  };
} finally {
  await browser.close();
  await server.close();
}
console.log(
  JSON.stringify(
    {
      ...figures,
      note: `median per-frame time of update and drawing (frames=${frames}, runs=${runs}) in headless Chromium with software WebGL; first frame: page start to the first drawn model frame, render check page; bytes: minified scripts of the whole document, and of each layer alone (the previous one with its pixi.js)`,
    },
    null,
    2,
  ),
);
