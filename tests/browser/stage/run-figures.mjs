#!/usr/bin/env node
// Bundles figures.ts for Node with esbuild and prints the stage's figures as JSON.
// Usage: NUVOLET_BUILD_DIR=<build> node tests/browser/stage/run-figures.mjs [seconds=60]
import { build } from "esbuild";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const seconds = Number(process.argv[2] ?? 60);
// Inside the repository, so that the bundle resolves playwright-core from node_modules.
const cache = path.join(here, "..", "..", "..", "node_modules", ".cache");
mkdirSync(cache, { recursive: true });
const dir = mkdtempSync(path.join(cache, "stage-figures-"));
try {
  const out = path.join(dir, "figures.mjs");
  await build({
    entryPoints: [path.join(here, "figures.ts")],
    bundle: true,
    platform: "node",
    format: "esm",
    outfile: out,
    external: ["playwright-core"],
    define: { __dirname: JSON.stringify(here) },
    logLevel: "warning",
  });
  const { runFigures } = await import(pathToFileURL(out).href);
  console.log(JSON.stringify(await runFigures(seconds), null, 2));
} finally {
  rmSync(dir, { recursive: true, force: true });
}
