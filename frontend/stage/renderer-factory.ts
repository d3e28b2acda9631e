// Makes the stage's renderer. The WebGL implementation lives in its own chunk
// (webgl-renderer.ts) so that windows without a stage never load it; tests put
// a factory of fakes in its place.
import type { StageRenderer, StageRendererOptions } from "./renderer";

export type StageRendererFactory = (options: StageRendererOptions) => Promise<StageRenderer>;

const webGlFactory: StageRendererFactory = async (options) => {
  const { createWebGlStageRenderer } = await import("./webgl-renderer");
  return createWebGlStageRenderer(options);
};

let factory: StageRendererFactory = webGlFactory;

export function createStageRenderer(options: StageRendererOptions): Promise<StageRenderer> {
  return factory(options);
}

/** Replaces the renderer factory (tests); null restores the WebGL one. */
export function setStageRendererFactory(next: StageRendererFactory | null): void {
  factory = next ?? webGlFactory;
}
