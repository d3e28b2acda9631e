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

/** The stage's current width and height (the base size before a renderer exists). */
export function stageSize(): { width: number; height: number } {
  const renderer = stageState.renderer;
  return renderer ? { width: renderer.width, height: renderer.height } : { width: BASE_WIDTH, height: BASE_HEIGHT };
}

export const BASE_WIDTH = 480;
export const BASE_HEIGHT = 720;
