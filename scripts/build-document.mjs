#!/usr/bin/env node
// Bundles the user-interface document: frontend/main.ts into content-hashed
// files under <outdir>/assets/ (code splitting, so dynamically imported parts
// become chunks of their own) and <outdir>/index.html pointing at them, plus
// <outdir>/render-check.html, the display layer's render check page.
// With --old-layer (development and tests only) the render check page can also
// draw through the previous display layer (&layer=old), which the tests compare
// ours with; the product's build never contains it.
import { build } from "esbuild";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

function parseArgs(argv) {
  const args = { outdir: path.join(root, "build", "asset-root"), minify: true, oldLayer: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--outdir") args.outdir = path.resolve(argv[++i] ?? "");
    else if (a.startsWith("--outdir=")) args.outdir = path.resolve(a.slice("--outdir=".length));
    else if (a === "--no-minify") args.minify = false;
    else if (a === "--old-layer") args.oldLayer = true;
    else throw new Error(`unknown argument: ${a}`);
  }
  return args;
}

export async function buildDocument({ outdir, minify = true, oldLayer = false }) {
  const assets = path.join(outdir, "assets");
  await rm(assets, { recursive: true, force: true });
  await mkdir(assets, { recursive: true });
  const result = await build({
    absWorkingDir: root,
    entryPoints: { main: "frontend/main.ts", "render-check": "frontend/stage/live2d/render-check.ts" },
    bundle: true,
    splitting: true,
    format: "esm",
    target: ["es2020", "chrome100", "safari15"],
    platform: "browser",
    outdir: assets,
    entryNames: "[name]-[hash]",
    chunkNames: "[name]-[hash]",
    assetNames: "[name]-[hash]",
    publicPath: "/assets",
    minify,
    sourcemap: false,
    metafile: true,
    legalComments: "none",
    logLevel: "warning",
    plugins: oldLayer ? [] : [withoutOldLayer],
  });
  const outputs = Object.entries(result.metafile.outputs);
  const entry = outputs.find(([, o]) => o.entryPoint === "frontend/main.ts");
  if (!entry) throw new Error("no entry output");
  const toUrl = (file) => "/" + path.relative(outdir, path.resolve(root, file)).split(path.sep).join("/");
  const scriptUrl = toUrl(entry[0]);
  const styleUrl = entry[1].cssBundle ? toUrl(entry[1].cssBundle) : null;

  let html = await readFile(path.join(root, "index.html"), "utf8");
  const scriptTag = /<script type="module" src="[^"]*frontend\/main\.ts"><\/script>/;
  if (!scriptTag.test(html)) throw new Error("index.html lacks the frontend/main.ts script tag");
  html = html.replace(scriptTag, `<script type="module" src="${scriptUrl}"></script>`);
  if (styleUrl) html = html.replace("</head>", `  <link rel="stylesheet" href="${styleUrl}">\n</head>`);
  await writeFile(path.join(outdir, "index.html"), html);

  const check = outputs.find(([, o]) => o.entryPoint === "frontend/stage/live2d/render-check.ts");
  if (!check) throw new Error("no render check output");
  await writeFile(path.join(outdir, "render-check.html"), renderCheckHtml(toUrl(check[0])));
  return {
    script: path.join(outdir, scriptUrl),
    files: outputs.map(([file, o]) => ({ file: path.resolve(root, file), bytes: o.bytes })),
  };
}

// The product's render check page: the previous layer's module is replaced by
// one that says it is absent, so neither it nor pixi.js is bundled.
const withoutOldLayer = {
  name: "without-old-layer",
  setup(b) {
    b.onResolve({ filter: /\/render-check-old$/ }, () => ({ path: "render-check-old", namespace: "absent" }));
    b.onLoad({ filter: /.*/, namespace: "absent" }, () => ({
      contents:
        'export async function runOld() { throw new Error("this build has no previous layer (build the document with --old-layer)"); }',
      loader: "js",
    }));
  },
};

function renderCheckHtml(scriptUrl) {
  return `<!doctype html>
<html>
<head>
  <meta charset="utf-8">
  <title>Render check</title>
  <style>html, body { margin: 0; padding: 0; background: transparent; } canvas { display: block; width: 480px; height: 720px; }</style>
</head>
<body>
  <canvas id="render-check-canvas" width="480" height="720"></canvas>
  <script type="module" src="${scriptUrl}"></script>
</body>
</html>
`;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = parseArgs(process.argv.slice(2));
  const { files } = await buildDocument(args);
  for (const f of files) console.log(`${path.relative(args.outdir, f.file)}\t${f.bytes}`);
}
