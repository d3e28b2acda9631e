// Builds the document into a temporary folder and serves it over HTTP on a
// free loopback port; paths the bundle does not hold (packaged models, the
// Cubism Core script, previews) are served from the build's asset root when
// that exists.
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

export const repoRoot = path.resolve(__dirname, "..", "..");

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".moc3": "application/octet-stream",
};

export interface DocumentServer {
  url: string;
  outdir: string;
  close(): Promise<void>;
}

/** The build folder of the whole project (NUVOLET_BUILD_DIR, default <repo>/build). */
export function projectBuildDir(): string {
  return process.env.NUVOLET_BUILD_DIR ? path.resolve(process.env.NUVOLET_BUILD_DIR) : path.join(repoRoot, "build");
}

export function buildDocumentInto(outdir: string): void {
  const result = spawnSync(process.execPath, [path.join(repoRoot, "scripts/build-document.mjs"), "--outdir", outdir], {
    cwd: repoRoot,
    encoding: "utf8",
  });
  if (result.status !== 0) throw new Error(`document build failed:\n${result.stderr}`);
}

export async function startDocumentServer(): Promise<DocumentServer> {
  const outdir = mkdtempSync(path.join(tmpdir(), "nuvolet-doc-"));
  buildDocumentInto(outdir);
  const roots = [outdir, path.join(projectBuildDir(), "asset-root")].filter((r) => existsSync(r));
  const server = createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const rel = path.normalize(urlPath === "/" ? "/index.html" : urlPath).replace(/^(\.\.[/\\])+/, "");
    for (const root of roots) {
      const file = path.join(root, rel);
      if (!file.startsWith(root + path.sep)) continue;
      if (existsSync(file) && statSync(file).isFile()) {
        res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
        res.end(readFileSync(file));
        return;
      }
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    outdir,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections?.();
        server.close(() => {
          rmSync(outdir, { recursive: true, force: true });
          resolve();
        });
      }),
  };
}
