// Makes the stage's renderer, drawn by WebGL or by the runtime's software painter
// (the shell's choice). Both implementations live in their own chunk
// (webgl-renderer.ts) so that windows without a stage never load it; tests put
// a factory of fakes in its place.
import type { StageRenderer, StageRendererOptions } from "./renderer";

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

/** Replaces the renderer factory (tests); null restores the WebGL or software one. */
export function setStageRendererFactory(next: StageRendererFactory | null): void {
  factory = next ?? layerFactory;
}
