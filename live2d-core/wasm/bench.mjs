#!/usr/bin/env node
// Benchmark of the WebAssembly runtime through its Live2DCubismCore facade under Node.
// Prints JSON: script size, and per sample model the load time, the time of one
// update() with every parameter changing each frame (as a display layer drives it:
// write values, update, reset dynamic flags) and the module memory the model added.
// Usage: node live2d-core/wasm/bench.mjs [frames]   (env NUVOLET_BUILD_DIR, NUVOLET_LIVE2D_SAMPLES)
import { existsSync, statSync } from "node:fs";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { coreScriptPath, loadCore, readMoc, samplesDir } from "./load-core.mjs";

const frames = Number(process.argv[2] ?? 2000);
const script = coreScriptPath();
const t0 = performance.now();
const core = loadCore(script);
if (!core) {
  console.error(`not built: ${script}`);
  process.exit(1);
}
const result = {
  script: script,
  scriptBytes: statSync(script).size,
  scriptStartMs: +(performance.now() - t0).toFixed(3),
  coreVersion: core.Version.csmGetVersion(),
  frames,
  models: {},
};

for (const name of ["Mao", "Hiyori", "Haru", "Rice", "Natori"]) {
  if (!existsSync(join(samplesDir(), name, `${name}.moc3`))) continue;
  const bytes = readMoc(name);
  // Loaded three times: the first load also warms the code up; the figure is the fastest.
  const loadTimes = [];
  let moc = null, model = null, heapPerModel = 0, memBefore = 0;
  for (let round = 0; round < 3; ++round) {
    if (model) { model.release(); moc._release(); }
    memBefore = core._memoryBytes();
    const heapBefore = core._heapInUseBytes();
    const tl = performance.now();
    moc = core.Moc.fromArrayBuffer(bytes);
    model = moc && core.Model.fromMoc(moc);
    loadTimes.push(performance.now() - tl);
    heapPerModel = core._heapInUseBytes() - heapBefore;
    if (!model) break;
  }
  if (!model) {
    result.models[name] = { error: "could not be loaded" };
    continue;
  }
  const p = model.parameters;
  const values = p.values, min = p.minimumValues, max = p.maximumValues;
  const drive = (frame) => {
    for (let i = 0; i < p.count; ++i) {
      values[i] = min[i] + (max[i] - min[i]) * (0.5 + 0.5 * Math.sin(frame * 0.037 + i * 0.71));
    }
  };
  for (let f = 0; f < 100; ++f) { drive(f); model.update(); model.drawables.resetDynamicFlags(); }
  let updateMs = 0;
  const samples = [];
  for (let f = 0; f < frames; ++f) {
    drive(f);
    const ts = performance.now();
    model.update();
    model.drawables.resetDynamicFlags();
    const dt = performance.now() - ts;
    updateMs += dt;
    samples.push(dt);
  }
  samples.sort((a, b) => a - b);
  result.models[name] = {
    mocBytes: bytes.byteLength,
    parameters: p.count,
    parts: model.parts.count,
    drawables: model.drawables.count,
    loadFirstMs: +loadTimes[0].toFixed(3),
    loadMs: +Math.min(...loadTimes).toFixed(3),
    updateMeanMs: +(updateMs / frames).toFixed(4),
    updateMedianMs: +samples[Math.floor(frames / 2)].toFixed(4),
    updateP95Ms: +samples[Math.floor(frames * 0.95)].toFixed(4),
    heapBytesPerLoadedModel: heapPerModel,
    moduleMemoryBytesAfterLoad: core._memoryBytes(),
    moduleMemoryGrowthBytes: core._memoryBytes() - memBefore,
  };
  model.release();
  moc._release();
}
console.log(JSON.stringify(result, null, 2));
