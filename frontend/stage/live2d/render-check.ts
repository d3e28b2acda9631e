// The render check page: loads one model, starts one motion at force
// priority, advances a fixed number of 1/60 s steps without clock or
// randomness, draws one frame on a 480 × 720 transparent canvas as the stage
// lays a model out at scale 1, and reports on the console.
//   render-check.html?model=KEY&motion=GROUP:INDEX&frames=N&blink=0&dump=1[&layer=old][&drawing=software]
// Development aids: &trace=K logs the parameters every K steps (our layer also
// logs the parameter ranges first), &bench=N times N more frames.
import { modelPaths } from "../../core/catalog";
import { ensureCubismCore } from "../live2d-runtime";
import { Live2DModel } from "./model";
import { Priority } from "./motion";
import { Live2DRenderer } from "./renderer";
import { SoftwareRenderer } from "./software-renderer";

export const STAGE_WIDTH = 480;
export const STAGE_HEIGHT = 720;
export const STEP_MS = 1000 / 60;

export interface CheckRequest {
  key: string;
  motion: { group: string; index: number } | null;
  frames: number;
  blink: boolean;
  dump: boolean;
  layer: "ours" | "old";
  /** Our layer's drawing: WebGL 2, or the runtime's software painter into a 2D canvas. */
  drawing: "webgl" | "software";
  /** Development aid: also log the parameters every this many steps (0: never). */
  trace: number;
  /** Figures: after the steps, time this many more frames (update and draw) and log the mean. */
  bench: number;
}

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

/** Scale and position of a model of natural size w × h laid out as the stage does at scale 1. */
export function stagePlacement(w: number, h: number): { scale: number; x: number; y: number } {
  let f = Math.min((STAGE_WIDTH * 0.9) / w, (STAGE_HEIGHT * 0.92) / h);
  if (!(Number.isFinite(f) && f > 0)) f = 1;
  return { scale: f, x: (STAGE_WIDTH - w * f) / 2, y: STAGE_HEIGHT - h * f };
}

export function parameterDump(ids: string[], values: ArrayLike<number>): Record<string, number> {
  const out: Record<string, number> = {};
  ids.forEach((id, i) => (out[id] = values[i]));
  return out;
}

export function logTrace(step: number, ids: string[], values: ArrayLike<number>): void {
  console.log(`TRACE ${step} ` + JSON.stringify(parameterDump(ids, values)));
}

/** Figures: milliseconds from the page's start to the first drawn frame. */
export function logFirstFrame(): void {
  console.log(`FIRST_FRAME ${performance.now().toFixed(1)}`);
}

/**
 * Figures: mean and median milliseconds of `frames` calls of `frame`, after a few unmeasured ones.
 * Each frame ends by reading one pixel back, so the time includes drawing the picture, not only
 * handing the drawing commands over.
 */
export function logBench(frames: number, draw: () => void): void {
  const canvas = document.getElementById("render-check-canvas") as HTMLCanvasElement;
  // A 2D canvas (software drawing) holds its picture once drawn; WebGL is read back.
  const gl = (canvas.getContext("webgl2") ?? canvas.getContext("webgl")) as WebGLRenderingContext | null;
  const pixel = new Uint8Array(4);
  const frame = () => {
    draw();
    gl?.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
  };
  for (let i = 0; i < 10; i++) frame();
  const times: number[] = [];
  for (let i = 0; i < frames; i++) {
    const t = performance.now();
    frame();
    times.push(performance.now() - t);
  }
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  const median = [...times].sort((a, b) => a - b)[Math.floor(times.length / 2)];
  console.log(`BENCH mean_ms=${mean.toFixed(3)} median_ms=${median.toFixed(3)} frames=${frames}`);
}

async function runOurs(req: CheckRequest, url: string, canvas: HTMLCanvasElement): Promise<void> {
  const options = { width: STAGE_WIDTH, height: STAGE_HEIGHT, resolution: 1, canvas };
  const renderer = req.drawing === "software" ? new SoftwareRenderer(options) : new Live2DRenderer(options);
  const model = await Live2DModel.from(url, { random: Math.random });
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
  renderer.render([model]);
  logFirstFrame();
  if (req.bench) logBench(req.bench, () => {
    model.update(STEP_MS);
    renderer.render([model]);
  });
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
