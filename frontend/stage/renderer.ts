// The stage's 2D renderer as the rest of the stage sees it. The WebGL and
// software implementations live in their own chunk (webgl-renderer.ts) so that windows
// without a stage never load it; tests use a fake of this interface.
import type { Live2DModelLike } from "./live2d-runtime";

export interface StageRenderer {
  /** The canvas the renderer draws into. */
  readonly view: HTMLCanvasElement;
  /** Current stage size in document pixels. */
  readonly width: number;
  readonly height: number;
  resize(width: number, height: number): void;
  /** Removes everything from the stage and adds the model. */
  replaceWithModel(model: Live2DModelLike): void;
  /** Releases a model that never went on the stage (a load that a later one replaced). */
  discardModel(model: Live2DModelLike): void;
  /** Adds a filled circle (stage pixels) without removing anything. */
  addCircle(color: number, x: number, y: number, radius: number): void;
  /** Caps the ticks per second: model updates and the chances to draw. */
  setMaxFps(fps: number): void;
  /** Stops or restarts model updates and drawing altogether. */
  setRunning(running: boolean): void;
  /** Called on every tick after the models' update, before the tick may draw. */
  onFrame(callback: (nowMs: number) => void): void;
  /** Asked on every tick whether to draw. */
  setDrawGate(gate: (nowMs: number) => boolean): void;
}

export interface StageRendererOptions {
  width: number;
  height: number;
  resolution: number;
}

export type StageRendererFactory = (options: StageRendererOptions) => Promise<StageRenderer>;

/** How the character is drawn: by WebGL, or by the runtime's software painter into a 2D canvas. */
export type Drawing = "webgl" | "software";

/**
 * The drawing the page was given: the shell names it (`__NUVOLET_DRAWING__`) together with
 * the web view's compositing, a page address may ask with `?drawing=`; WebGL otherwise.
 */
export function chosenDrawing(): Drawing {
  const given = (globalThis as { __NUVOLET_DRAWING__?: unknown }).__NUVOLET_DRAWING__;
  let asked: string | null = null;
  try {
    asked = new URLSearchParams(globalThis.location?.search ?? "").get("drawing");
  } catch {
    asked = null;
  }
  const name = asked ?? given;
  return name === "software" ? "software" : "webgl";
}

const layerFactory: StageRendererFactory = async (options) => {
  const { createSoftwareStageRenderer, createWebGlStageRenderer } = await import("./webgl-renderer");
  return chosenDrawing() === "software" ? createSoftwareStageRenderer(options) : createWebGlStageRenderer(options);
};

let factory: StageRendererFactory = layerFactory;

export function createStageRenderer(options: StageRendererOptions): Promise<StageRenderer> {
  return factory(options);
}

/** Replaces the renderer factory (tests); null restores the WebGL one. */
export function setStageRendererFactory(next: StageRendererFactory | null): void {
  factory = next ?? layerFactory;
}
