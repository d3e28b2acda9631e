#!/usr/bin/env node
// Benchmark of the WebAssembly runtime through its Live2DCubismCore facade under Node.
// Prints JSON: script size, and per sample model the load time, the time of one
// update() with every parameter changing each frame (as a display layer drives it:
// write values, update, reset dynamic flags) and the module memory the model added; and
// for Mao the software painter: ms per full 480 x 720 frame (made-up texture, as in the
// native l2d_draw_bench), the frame's update included.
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
  if (name === "Mao") result.models[name].painter = timePainter(model);
  model.release();
  moc._release();
}

// Full frames of the software painter on the model at rest, the way the native benchmark
// draws them: a 1024 x 1024 texture of soft-edged stripes per texture, fitted into 480 x 720.
function timePainter(model) {
  const size = 1024;
  const data = new Uint8Array(size * size * 4);
  for (let y = 0; y < size; ++y) {
    for (let x = 0; x < size; ++x) {
      const i = (y * size + x) * 4;
      data[i] = x & 255;
      data[i + 1] = y & 255;
      data[i + 2] = (x ^ y) & 255;
      data[i + 3] = ((x >> 3) + (y >> 3)) % 4 === 0 ? 96 : 255;
    }
  }
  const d = model.drawables;
  let count = 0;
  for (let i = 0; i < d.count; ++i) count = Math.max(count, d.textureIndices[i] + 1);
  const p = model.parameters;
  for (let i = 0; i < p.count; ++i) p.values[i] = p.defaultValues[i];
  model.update();
  const c = model.canvasinfo;
  const scale = Math.min(480 / c.CanvasWidth, 720 / c.CanvasHeight);
  const ppu = c.PixelsPerUnit * scale;
  const fit = [ppu, 0, 0, -ppu, c.CanvasOriginX * scale + (480 - c.CanvasWidth * scale) / 2, c.CanvasOriginY * scale];
  const frames = 60;
  const times = [];
  let shaded = 0;
  for (let round = 0; round < 4; ++round) {
    const painter = new core.Painter(480, 720);
    painter.setTextures(Array.from({ length: count }, () => ({ width: size, height: size, data })));
    painter.draw(model, fit, 1);
    const t = performance.now();
    for (let f = 0; f < frames; ++f) {
      model.update();
      painter.resize(480, 720);
      painter.draw(model, fit, 1);
    }
    times.push((performance.now() - t) / frames);
    shaded = painter.pixelsShaded();
    painter.release();
  }
  // The first round warms the code up; the figure is the fastest.
  return { fullFrameMs: +Math.min(...times.slice(1)).toFixed(3), pixelsShaded: shaded };
}
console.log(JSON.stringify(result, null, 2));
