#!/usr/bin/env node
// Prints figures of the user-interface document as JSON: the size of the main
// script (raw, gzip, brotli) and of every chunk, and the time from document
// start to the end of each window role's start-up in Chromium (median of
// several loads, fake shell bridge, small local backend).
import { build } from "esbuild";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const runs = Number(process.env.NUVOLET_FIGURE_RUNS ?? 7);

// The test helpers are TypeScript; bundle them once for this script, inside
// the project so that the bundle finds the installed packages.
mkdirSync(path.join(root, "node_modules", ".cache"), { recursive: true });
const work = mkdtempSync(path.join(root, "node_modules", ".cache", "nuvolet-figures-"));
const helpers = path.join(work, "helpers.mjs");
await build({
  stdin: {
    contents: `
      export * from "./tests/support/document-server";
      export * from "./tests/support/chromium";
      export * from "./tests/support/sse-server";
      export { fakeShellBridgeScript } from "./tests/support/fake-shell-bridge";`,
    resolveDir: root,
    loader: "ts",
  },
  bundle: true,
  platform: "node",
  format: "esm",
  outfile: helpers,
  external: ["playwright-core", "esbuild"],
  banner: { js: `import { createRequire } from "node:module"; const require = createRequire(${JSON.stringify(path.join(root, "package.json"))}); const __dirname = ${JSON.stringify(path.join(root, "tests", "support"))};` },
  logLevel: "warning",
});
const h = await import(pathToFileURL(helpers).href);

const sizes = (file) => {
  const bytes = readFileSync(file);
  return {
    raw: bytes.length,
    gzip: gzipSync(bytes, { level: 9 }).length,
    brotli: brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length,
  };
};

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const doc = await h.startDocumentServer();
const backend = await h.startTestServer({
  "GET /companions/active": h.json({ id: 1, name: "小艾", character_type: "mao_pro_zh", personality_tags: ["温柔"], interaction_mode: "work", is_active: true }),
  "GET /companions": h.json([]),
  "GET /models/imported": h.json([]),
  "GET /models/catalog": h.json([]),
  "GET /data-dir": h.json({ data_dir: "/tmp" }),
});
const browser = await h.launchChromium();
try {
  const assets = path.join(doc.outdir, "assets");
  const html = readFileSync(path.join(doc.outdir, "index.html"), "utf8");
  const mainScript = html.match(/src="\/assets\/([^"]+)"/)[1];
  const chunks = Object.fromEntries(
    readdirSync(assets)
      .filter((f) => statSync(path.join(assets, f)).isFile())
      .map((f) => [f, sizes(path.join(assets, f))]),
  );

  const startup = {};
  for (const label of ["chat", "main", "settings", "model"]) {
    const times = [];
    for (let i = 0; i < runs; i++) {
      const page = await browser.context.newPage();
      await page.addInitScript({ content: h.fakeShellBridgeScript({ label, backendBaseUrl: backend.url }) });
      await page.goto(`${doc.url}/index.html`);
      await page.waitForFunction(() => performance.getEntriesByName("nuvolet-startup-end").length > 0, null, { timeout: 30000 });
      times.push(await page.evaluate(() => performance.getEntriesByName("nuvolet-startup-end")[0].startTime));
      await page.close();
    }
    startup[label] = { median_ms: Number(median(times).toFixed(1)), min_ms: Number(Math.min(...times).toFixed(1)), runs };
  }

  console.log(
    JSON.stringify(
      {
        main_script: { file: mainScript, ...sizes(path.join(assets, mainScript)), index_html: sizes(path.join(doc.outdir, "index.html")) },
        chunks,
        startup_end_since_document_start: startup,
        note: "startup: performance time origin of the page to the end of the role's start-up (mark nuvolet-startup-end), headless Chromium, fake shell bridge, local HTTP backend",
      },
      null,
      2,
    ),
  );
} finally {
  await browser.close();
  await backend.close();
  await doc.close();
  rmSync(work, { recursive: true, force: true });
}
