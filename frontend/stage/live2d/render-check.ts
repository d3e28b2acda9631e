// The render check page: loads one model, starts one motion at force
// priority, advances a fixed number of 1/60 s steps without clock or
// randomness, draws one frame on a 480 × 720 transparent canvas as the stage
// lays a model out at scale 1, and reports on the console.
//   render-check.html?model=KEY&motion=GROUP:INDEX&frames=N&blink=0&dump=1[&layer=old][&drawing=software]
// Development aids: &trace=K logs the parameters every K steps (our layer also
// logs the parameter ranges first), &bench=N times N more frames, &draw=0
// advances the model without drawing any frame (for the traces alone).
import { modelPaths } from "../../core/catalog";
import { ensureCubismCore } from "../live2d-runtime";
import type { CoreModel } from "./core";
import { Live2DModel } from "./model";
import { Priority } from "./motion";
import { Live2DRenderer } from "./renderer";
import { SoftwareRenderer } from "./software-renderer";
import {
  logBench,
  logFirstFrame,
  logTrace,
  parameterDump,
  STAGE_HEIGHT,
  STAGE_WIDTH,
  stagePlacement,
  STEP_MS,
  type CheckRequest,
} from "./render-check-frames";


export function parseRequest(search: string): CheckRequest {
  const q = new URLSearchParams(search);
  const key = q.get("model") ?? "";
  let motion: CheckRequest["motion"] = null;
  const m = q.get("motion");
  if (m !== null) {
    const at = m.lastIndexOf(":");
    const index = at >= 0 ? Number(m.slice(at + 1)) : 0;
    motion = { group: at >= 0 ? m.slice(0, at) : m, index: Number.isInteger(index) && index >= 0 ? index : 0 };
  }
  const frames = Number(q.get("frames") ?? "0");
  return {
    key,
    motion,
    frames: Number.isInteger(frames) && frames >= 0 ? frames : 0,
    blink: q.get("blink") !== "0",
    dump: q.get("dump") === "1",
    layer: q.get("layer") === "old" ? "old" : "ours",
    drawing: q.get("drawing") === "software" ? "software" : "webgl",
    trace: Math.max(0, Math.floor(Number(q.get("trace") ?? "0")) || 0),
    bench: Math.max(0, Math.floor(Number(q.get("bench") ?? "0")) || 0),
    draw: q.get("draw") !== "0",
  };
}

/** Deterministic stand-in for Math.random (a 32-bit LCG). */
export function seededRandom(seed = 1): () => number {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

/** model3.json candidates of a key: a URL, a packaged key, or a folder under live2d/. */
export function modelUrlCandidates(key: string): string[] {
  if (/^https?:\/\//i.test(key)) return [key];
  const known = modelPaths.get(key);
  if (known) return [known];
  const k = encodeURIComponent(key);
  return [`/live2d/${k}/${k}.model3.json`, `/live2d/${k}/runtime/${k}.model3.json`];
}

export async function findModelUrl(key: string): Promise<string> {
  const candidates = modelUrlCandidates(key);
  if (candidates.length === 1) return candidates[0];
  for (const url of candidates) {
    const res = await fetch(url, { method: "HEAD" }).catch(() => null);
    if (res?.ok) return url;
  }
  throw new Error(`no model3.json under live2d/${key}/`);
}

async function runOurs(req: CheckRequest, url: string, canvas: HTMLCanvasElement): Promise<void> {
  const options = { width: STAGE_WIDTH, height: STAGE_HEIGHT, resolution: 1, canvas };
  // Without drawing, no drawing context is made either.
  const renderer = !req.draw ? null : req.drawing === "software" ? new SoftwareRenderer(options) : new Live2DRenderer(options);
  // The software painter warms up as in the character window, so the pictures show that it changes nothing.
  const onRuntimeModel = renderer instanceof SoftwareRenderer ? (core: CoreModel) => renderer.warmUp(core) : undefined;
  const model = await Live2DModel.from(url, { random: Math.random, onRuntimeModel });
  model.eyeBlinkEnabled = req.blink;
  const place = stagePlacement(model.width, model.height);
  model.scale.set(place.scale);
  model.x = place.x;
  model.y = place.y;
  if (req.motion && !(await model.motion(req.motion.group, req.motion.index, Priority.Force))) {
    throw new Error(`motion ${req.motion.group}:${req.motion.index} did not start`);
  }
  if (req.trace) {
    const { ids, minimumValues, maximumValues } = model.core.parameters;
    console.log("RANGES " + JSON.stringify(Object.fromEntries(ids.map((id, i) => [id, [minimumValues[i], maximumValues[i]]]))));
  }
  for (let i = 1; i <= req.frames; i++) {
    model.update(STEP_MS);
    if (req.trace && i % req.trace === 0) logTrace(i, model.core.parameters.ids, model.core.parameters.values);
  }
  if (renderer) {
    renderer.render([model]);
    logFirstFrame();
    if (req.bench) logBench(req.bench, () => {
      model.update(STEP_MS);
      renderer.render([model]);
    });
  }
  if (req.dump) console.log("PARAMS " + JSON.stringify(parameterDump(model.core.parameters.ids, model.core.parameters.values)));
}

async function main(): Promise<void> {
  const req = parseRequest(location.search);
  Math.random = seededRandom(1);
  const canvas = document.getElementById("render-check-canvas") as HTMLCanvasElement;
  try {
    if (!req.key) throw new Error("no model given");
    const url = await findModelUrl(req.key);
    await ensureCubismCore();
    if (req.layer === "old") {
      const { runOld } = await import("./render-check-old");
      await runOld(req, url, canvas);
    } else {
      await runOurs(req, url, canvas);
    }
    console.log(`RENDER done ${req.key}`);
  } catch (error) {
    console.log(`RENDER failed ${req.key}: ${error instanceof Error ? error.message : String(error)}`);
  }
}

if (typeof document !== "undefined" && document.getElementById("render-check-canvas")) void main();
