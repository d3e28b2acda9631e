// The stage's 2D renderer as the rest of the stage sees it. The WebGL
// implementation (webgl-renderer.ts) and tests' fakes implement it;
// renderer-factory.ts makes one.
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
  /**
   * Document pixels a drawable may move before the next draws show it at its new place (0:
   * every movement). A renderer that repaints only what changed (the software painter) then
   * spends a draw on what moved that far, not on everything that moved a little.
   */
  setDrawStep(pixels: number): void;
  /**
   * Called once a model's runtime has been read, while its textures are still arriving: the
   * renderer may get ready to draw it (the software painter warms its code up). Optional.
   */
  prepareFor?(core: unknown): void;
  /**
   * Whether the model is drawn on screen yet: a renderer that hands it elsewhere to be drawn (the
   * shell's stage) draws it only once it got there. Absent: as soon as it is added.
   */
  shows?(model: Live2DModelLike): boolean;
}

export interface StageRendererOptions {
  width: number;
  height: number;
  resolution: number;
}
