// Loads the built live2dcubismcore.min.js into this Node process the way a page's
// <script> tag would, and returns the Live2DCubismCore global it defines.
import { existsSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { runInThisContext } from "node:vm";

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

export function buildDir() {
  return process.env.NUVOLET_BUILD_DIR ? resolve(process.env.NUVOLET_BUILD_DIR) : join(repoRoot, "build");
}

export function coreScriptPath() {
  return join(buildDir(), "asset-root", "vendor", "live2dcubismcore.min.js");
}

export function samplesDir() {
  return process.env.NUVOLET_LIVE2D_SAMPLES
    ? resolve(process.env.NUVOLET_LIVE2D_SAMPLES)
    : resolve(repoRoot, "../shared/live2d/samples");
}

export function goldenDir() {
  return process.env.NUVOLET_LIVE2D_GOLDEN
    ? resolve(process.env.NUVOLET_LIVE2D_GOLDEN)
    : join(samplesDir(), "..", "golden");
}

export function loadCore(path = coreScriptPath()) {
  if (!existsSync(path)) return null;
  runInThisContext(readFileSync(path, "utf8"), { filename: path });
  return globalThis.Live2DCubismCore;
}

/** The sample's moc3 bytes as an ArrayBuffer of their own. */
export function readMoc(name) {
  const bytes = readFileSync(join(samplesDir(), name, `${name}.moc3`));
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
}
