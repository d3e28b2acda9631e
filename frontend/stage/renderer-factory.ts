// Makes the stage's renderer, drawn by WebGL, by the runtime's software painter or by the
// shell (the shell's choice). The implementations live in their own chunk
// (webgl-renderer.ts) so that windows without a stage never load it; tests put
// a factory of fakes in its place.
import { chosenDrawing } from "./drawing";
import type { StageRenderer, StageRendererOptions } from "./renderer";

export type StageRendererFactory = (options: StageRendererOptions) => Promise<StageRenderer>;

const layerFactory: StageRendererFactory = async (options) => {
  const { createNativeStageRenderer, createSoftwareStageRenderer, createWebGlStageRenderer } = await import("./webgl-renderer");
  const drawing = chosenDrawing();
  if (drawing === "native") return createNativeStageRenderer(options);
  return drawing === "software" ? createSoftwareStageRenderer(options) : createWebGlStageRenderer(options);
};

let factory: StageRendererFactory = layerFactory;

export function createStageRenderer(options: StageRendererOptions): Promise<StageRenderer> {
  return factory(options);
}

/** Replaces the renderer factory (tests); null restores the WebGL or software one. */
export function setStageRendererFactory(next: StageRendererFactory | null): void {
  factory = next ?? layerFactory;
}
