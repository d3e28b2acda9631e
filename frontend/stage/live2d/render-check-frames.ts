// What both drawing layers of the render check page share: the request, the
// stage's size and step, the placement at scale 1 and the console lines the
// tests and figures read.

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
  /**
   * False (&draw=0) when only the parameters are wanted: both layers advance the model by the same
   * steps without drawing any frame, which spares the software WebGL its time.
   */
  draw: boolean;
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
