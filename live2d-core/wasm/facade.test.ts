// @vitest-environment node
// The Live2DCubismCore facade of the built live2dcubismcore.min.js, run under Node:
// the golden figures through the facade, loading errors, and a long run on Mao.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gunzipSync } from "node:zlib";
import { describe, expect, it } from "vitest";
// @ts-ignore plain ES module shared with the benchmark script
import { coreScriptPath, goldenDir, loadCore, readMoc, samplesDir } from "./load-core.mjs";

const scriptPath: string = coreScriptPath();
const haveScript = existsSync(scriptPath);
if (!haveScript) {
  console.warn(`facade tests skipped: ${scriptPath} is not built (cmake --build <build> --target live2d-core-wasm)`);
}
const haveSamples = existsSync(join(samplesDir(), "Mao", "Mao.moc3"));
if (haveScript && !haveSamples) {
  console.warn(`facade sample tests skipped: no Live2D samples at ${samplesDir()}`);
}
const core: any = haveScript ? loadCore(scriptPath) : null;

const POSITION_TOLERANCE = 1e-4;
const VALUE_TOLERANCE = 1e-5;

/** Collects mismatches between arrays; exact when tolerance is 0 (golden floats are float32). */
class Diff {
  readonly problems: string[] = [];
  check(what: string, actual: ArrayLike<number> | undefined, expected: ArrayLike<number>, tolerance = 0): void {
    if (this.problems.length >= 12) return;
    if (!actual || actual.length !== expected.length) {
      this.problems.push(`${what}: length ${actual?.length} != ${expected.length}`);
      return;
    }
    for (let i = 0; i < expected.length; ++i) {
      const want = Math.fround(expected[i]);
      const got = actual[i];
      const ok = tolerance === 0 ? got === want : Math.abs(got - want) <= tolerance;
      if (!ok) {
        this.problems.push(`${what}[${i}]: ${got} != ${want}`);
        return;
      }
    }
  }
  each(what: string, actual: ArrayLike<number>[], expected: ArrayLike<number>[], tolerance = 0): void {
    if (actual.length !== expected.length) {
      this.problems.push(`${what}: ${actual.length} arrays != ${expected.length}`);
      return;
    }
    expected.forEach((e, i) => this.check(`${what}[${i}]`, actual[i], e, tolerance));
  }
  equal(what: string, actual: unknown, expected: unknown): void {
    if (JSON.stringify(actual) !== JSON.stringify(expected)) {
      this.problems.push(`${what}: ${JSON.stringify(actual)?.slice(0, 200)} != ${JSON.stringify(expected)?.slice(0, 200)}`);
    }
  }
}

function readGolden(name: string): any {
  return JSON.parse(gunzipSync(readFileSync(join(goldenDir(), `${name}.json.gz`))).toString("utf8"));
}

function checkStatic(model: any, g: any, d: Diff): void {
  d.equal("canvas", model.canvasinfo, g.canvas);
  const p = model.parameters, gp = g.parameters;
  d.equal("parameters.count", p.count, gp.count);
  d.equal("parameters.ids", p.ids, gp.ids);
  d.check("parameters.types", p.types, gp.types);
  d.check("parameters.minimumValues", p.minimumValues, gp.minimumValues);
  d.check("parameters.maximumValues", p.maximumValues, gp.maximumValues);
  d.check("parameters.defaultValues", p.defaultValues, gp.defaultValues);
  d.check("parameters.keyCounts", p.keyCounts, gp.keyCounts);
  d.each("parameters.keyValues", p.keyValues, gp.keyValues);
  d.equal("parts.count", model.parts.count, g.parts.count);
  d.equal("parts.ids", model.parts.ids, g.parts.ids);
  d.check("parts.parentIndices", model.parts.parentIndices, g.parts.parentIndices);
  const dr = model.drawables, gd = g.drawables;
  d.equal("drawables.count", dr.count, gd.count);
  d.equal("drawables.ids", dr.ids, gd.ids);
  d.check("drawables.constantFlags", dr.constantFlags, gd.constantFlags);
  d.check("drawables.textureIndices", dr.textureIndices, gd.textureIndices);
  d.check("drawables.parentPartIndices", dr.parentPartIndices, gd.parentPartIndices);
  d.check("drawables.maskCounts", dr.maskCounts, gd.maskCounts);
  d.each("drawables.masks", dr.masks, gd.masks);
  d.check("drawables.vertexCounts", dr.vertexCounts, gd.vertexCounts);
  d.check("drawables.indexCounts", dr.indexCounts, gd.indexCounts);
  d.each("drawables.indices", dr.indices, gd.indices);
  d.each("drawables.vertexUvs", dr.vertexUvs, gd.vertexUvs);
}

function runCase(model: any, c: any, d: Diff): void {
  const values: Float32Array = model.parameters.values;
  const opacities: Float32Array = model.parts.opacities;
  values.set(c.input.parameterValues);
  if (c.input.partOpacities) opacities.set(c.input.partOpacities);
  else opacities.fill(1);
  model.drawables.resetDynamicFlags();
  model.update();
  const r = c.result, dr = model.drawables;
  d.check("parameterValues", values, r.parameterValues, VALUE_TOLERANCE);
  d.check("partOpacities", opacities, r.partOpacities, VALUE_TOLERANCE);
  d.check("dynamicFlags", dr.dynamicFlags, r.dynamicFlags);
  d.check("drawOrders", dr.drawOrders, r.drawOrders);
  d.check("renderOrders", dr.renderOrders, r.renderOrders);
  d.check("opacities", dr.opacities, r.opacities, VALUE_TOLERANCE);
  d.check("multiplyColors", dr.multiplyColors, r.multiplyColors, VALUE_TOLERANCE);
  d.check("screenColors", dr.screenColors, r.screenColors, VALUE_TOLERANCE);
  d.each("vertexPositions", dr.vertexPositions, r.vertexPositions, POSITION_TOLERANCE);
}

describe.skipIf(!haveScript)("Live2DCubismCore facade", () => {
  it("defines the API the display layer calls", () => {
    expect(core.Version.csmGetVersion()).toBe(0x05000000);
    expect(typeof core.Logging.csmSetLogFunction).toBe("function");
    for (const name of [
      "hasBlendAdditiveBit", "hasBlendMultiplicativeBit", "hasIsDoubleSidedBit", "hasIsInvertedMaskBit",
      "hasIsVisibleBit", "hasVisibilityDidChangeBit", "hasOpacityDidChangeBit", "hasDrawOrderDidChangeBit",
      "hasRenderOrderDidChangeBit", "hasVertexPositionsDidChangeBit", "hasBlendColorDidChangeBit",
    ]) {
      expect(typeof core.Utils[name], name).toBe("function");
    }
    expect(core.Utils.hasIsInvertedMaskBit(12)).toBe(true);
    expect(core.Utils.hasBlendAdditiveBit(12)).toBe(false);
    expect(core.Utils.hasVertexPositionsDidChangeBit(1 << 5)).toBe(true);
  });

  it.each([
    ["empty", new ArrayBuffer(0)],
    ["not a moc3 file", new TextEncoder().encode("definitely not a moc3 file, just text").buffer],
    ["header only", new Uint8Array([0x4d, 0x4f, 0x43, 0x33, 3, 0, 0, 0]).buffer],
  ])("rejects %s with a logged reason", (_name, bytes) => {
    const logged: string[] = [];
    core.Logging.csmSetLogFunction((m: string) => logged.push(m));
    try {
      expect(core.Moc.fromArrayBuffer(bytes)).toBeNull();
      expect(core.Moc.prototype.hasMocConsistency(bytes)).toBe(0);
      expect(logged.length).toBe(1);
      expect(logged[0].length).toBeGreaterThan(30);
    } finally {
      core.Logging.csmSetLogFunction(null);
    }
  });
});

describe.skipIf(!haveScript || !haveSamples)("Live2DCubismCore facade on the samples", () => {
  const goldenNames = [
    ...["Mao", "Hiyori", "Haru", "Rice"],
    ...["Mao", "Hiyori", "Haru", "Rice", "Natori"].map((n) => `more/${n}`),
  ].filter((n) => existsSync(join(goldenDir(), `${n}.json.gz`)));

  it.each(goldenNames)("reproduces the golden figures of %s", (name) => {
    const g = readGolden(name);
    const bytes = readMoc(name.replace(/^more\//, ""));
    expect(core.Moc.prototype.hasMocConsistency(bytes)).toBe(g.consistent ? 1 : 0);
    expect(core.Version.csmGetMocVersion(null, bytes)).toBe(g.mocVersion);
    const moc = core.Moc.fromArrayBuffer(bytes);
    expect(moc).not.toBeNull();
    const model = core.Model.fromMoc(moc);
    try {
      const d = new Diff();
      checkStatic(model, g, d);
      expect(d.problems.join("\n"), "static data").toBe("");
      for (const c of g.cases) {
        const cd = new Diff();
        runCase(model, c, cd);
        expect(cd.problems.join("\n"), `case ${c.name}`).toBe("");
      }
    } finally {
      model.release();
      moc._release();
    }
  }, 120_000);

  const flagNames = ["Mao", "Hiyori", "Haru", "Rice", "Natori"].filter((n) =>
    existsSync(join(goldenDir(), "flags", `${n}.flags.json.gz`)));

  it.each(flagNames)("keeps the dynamic flags of %s through scripted update/reset/set sequences", (name) => {
    const { steps } = readGolden(`flags/${name}.flags`);
    const moc = core.Moc.fromArrayBuffer(readMoc(name));
    const model = core.Model.fromMoc(moc);
    try {
      const problems: string[] = [];
      steps.forEach((step: any, i: number) => {
        if (step.op === "update") model.update();
        else if (step.op === "reset") model.drawables.resetDynamicFlags();
        else if (step.op === "set") {
          model.parameters.values.set(step.values);
          model.parts.opacities.set(step.parts);
        } else expect(step.op, `step ${i}`).toBe("read");
        const d = new Diff();
        d.check(`step ${i} (${step.op}) dynamicFlags`, model.drawables.dynamicFlags, step.flags);
        problems.push(...d.problems);
      });
      expect(problems.slice(0, 10).join("\n")).toBe("");
    } finally {
      model.release();
      moc._release();
    }
  });

  it("rejects a moc3 of a newer format version", () => {
    const ren = join(samplesDir(), "Ren", "Ren.moc3");
    if (!existsSync(ren)) return;
    const logged: string[] = [];
    core.Logging.csmSetLogFunction((m: string) => logged.push(m));
    try {
      const bytes = readMoc("Ren");
      expect(core.Moc.fromArrayBuffer(bytes)).toBeNull();
      expect(logged.join("\n")).toMatch(/version/i);
    } finally {
      core.Logging.csmSetLogFunction(null);
    }
  });

  it("refuses damaged copies of a sample and stays usable", () => {
    const good = new Uint8Array(readMoc("Hiyori"));
    let seed = 12345;
    const random = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32);
    const damaged: [string, Uint8Array][] = [
      ["truncated to the header", good.slice(0, 64)],
      ["truncated in half", good.slice(0, good.length >> 1)],
      ["with version byte 9", (() => { const b = good.slice(); b[4] = 9; return b; })()],
    ];
    for (let k = 0; k < 40; ++k) {
      const b = good.slice();
      for (let j = 0; j < 16; ++j) b[Math.floor(random() * 2048)] = Math.floor(random() * 256);
      damaged.push([`with header bytes scrambled (${k})`, b]);
    }
    for (const [name, bytes] of damaged) {
      // A file that still loads must also evaluate; either way nothing may throw.
      const moc = core.Moc.fromArrayBuffer(bytes.buffer);
      if (name.startsWith("truncated") || name.startsWith("with version")) {
        expect(moc, name).toBeNull();
      }
      if (moc) {
        const model = core.Model.fromMoc(moc);
        model?.update();
        model?.release();
        moc._release();
      }
    }
    const moc = core.Moc.fromArrayBuffer(good.buffer);
    expect(moc).not.toBeNull();
    moc._release();
  });

  it("drives Mao for 400 frames with every parameter moving, across memory growth", () => {
    const moc = core.Moc.fromArrayBuffer(readMoc("Mao"));
    const model = core.Model.fromMoc(moc);
    // The display layer keeps these arrays from the start; they must stay live.
    const values: Float32Array = model.parameters.values;
    const opacities: Float32Array = model.parts.opacities;
    const { minimumValues: min, maximumValues: max, count } = model.parameters;
    const others: any[] = [];
    try {
      for (let frame = 0; frame < 400; ++frame) {
        if (frame === 200) {
          // Loading more models grows the module's memory under the first one.
          const before = core._memoryBytes();
          const names = ["Hiyori", "Haru", "Rice", "Natori"];
          for (let n = 0; n < 24 && core._memoryBytes() === before; ++n) {
            const m = core.Moc.fromArrayBuffer(readMoc(names[n % names.length]));
            others.push([m, core.Model.fromMoc(m)]);
          }
          expect(core._memoryBytes()).toBeGreaterThan(before);
        }
        for (let i = 0; i < count; ++i) {
          const s = 0.5 + 0.5 * Math.sin(frame * 0.05 + i);
          values[i] = min[i] + (max[i] - min[i]) * s;
        }
        opacities[frame % opacities.length] = (frame % 10) / 10;
        model.update();
        const dr = model.drawables;
        const problems: string[] = [];
        for (let i = 0; i < count; ++i) {
          if (!(values[i] >= min[i] && values[i] <= max[i])) problems.push(`parameter ${i} = ${values[i]}`);
        }
        let visible = 0;
        for (let k = 0; k < dr.count; ++k) {
          const pos: Float32Array = dr.vertexPositions[k];
          if (pos.length !== dr.vertexCounts[k] * 2) problems.push(`drawable ${k}: ${pos.length} coordinates`);
          for (let v = 0; v < pos.length; ++v) {
            if (!Number.isFinite(pos[v])) problems.push(`drawable ${k} vertex ${v}: ${pos[v]}`);
          }
          if (core.Utils.hasIsVisibleBit(dr.dynamicFlags[k])) ++visible;
        }
        if (visible === 0) problems.push("nothing visible");
        // A reset shows at the next update: flags read in between are the update's.
        const before = Uint8Array.from(dr.dynamicFlags);
        dr.resetDynamicFlags();
        for (let k = 0; k < dr.count; ++k) {
          if (dr.dynamicFlags[k] !== before[k]) problems.push(`drawable ${k}: flags ${dr.dynamicFlags[k]} after reset`);
        }
        expect(problems.slice(0, 10).join("\n"), `frame ${frame}`).toBe("");
      }
    } finally {
      for (const [m, mdl] of others) {
        mdl.release();
        m._release();
      }
      model.release();
      moc._release();
    }
  }, 120_000);
});
