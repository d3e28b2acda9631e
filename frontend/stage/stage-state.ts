// The character window's stage: its renderer, the current model and where the
// model was laid out. One record per window; only the character window fills it.
import type { Live2DModelLike } from "./live2d-runtime";
import type { StageRenderer } from "./renderer";

export const stageState = {
  renderer: null as StageRenderer | null,
  model: null as Live2DModelLike | null,
  fitFactor: 1,
  modelBaseX: 0,
  modelBaseY: 0,
  stageStarted: false,
};

const tickListeners = new Set<(nowMs: number) => void>();

/**
 * Calls `fn` on every tick of the stage, after the model's update: what it
 * sets on the model (a parameter for one update) holds for the next update,
 * and for every one while it keeps setting it. Returns its removal.
 */
export function onStageTick(fn: (nowMs: number) => void): () => void {
  tickListeners.add(fn);
  return () => {
    tickListeners.delete(fn);
  };
}

/** One tick of the stage for its listeners (the renderer's ticker calls it). */
export function runStageTick(nowMs: number): void {
  for (const fn of [...tickListeners]) fn(nowMs);
}

/** The stage's current width and height (the base size before a renderer exists). */
export function stageSize(): { width: number; height: number } {
  const renderer = stageState.renderer;
  return renderer ? { width: renderer.width, height: renderer.height } : { width: BASE_WIDTH, height: BASE_HEIGHT };
}

export const BASE_WIDTH = 480;
export const BASE_HEIGHT = 720;
