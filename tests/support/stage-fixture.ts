// The stage in happy-dom: a fake renderer and a clean stage for each test, over
// the recording shell of stage-shell.ts.
import { appState } from "../../frontend/core/app-state";
import { registerImportedModels } from "../../frontend/core/catalog";
import { config, defaultConfig } from "../../frontend/core/config";
import { setModelLoader } from "../../frontend/stage/live2d-runtime";
import { setStageRendererFactory } from "../../frontend/stage/renderer-factory";
import { setStageHooks } from "../../frontend/stage/stage";
import { stageState } from "../../frontend/stage/stage-state";
import { createFakeRenderer, type FakeRenderer } from "./fake-model";
import { stageShell } from "./stage-shell";

const fixture = { renderer: null as FakeRenderer | null };

/** The renderer the stage made last. */
export function stageRenderer(): FakeRenderer {
  if (!fixture.renderer) throw new Error("the stage has made no renderer");
  return fixture.renderer;
}

/** Before each test: the stage's markup, a Cubism Core, the default record, an empty stage. */
export function resetStage(): void {
  document.body.innerHTML = `<div id="character-container"><div id="character-stage"><div id="character-canvas"></div></div></div>`;
  (window as unknown as { Live2DCubismCore?: unknown }).Live2DCubismCore = {};
  Object.assign(config, defaultConfig());
  appState.currentModelKey = "mao_pro_zh";
  appState.currentScale = 1;
  Object.assign(stageState, { renderer: null, model: null, fitFactor: 1, modelBaseX: 0, modelBaseY: 0, stageStarted: false });
  fixture.renderer = null;
  setStageRendererFactory(async (options) => (fixture.renderer = createFakeRenderer(options)));
  stageShell.sizes.length = 0;
  stageShell.emits.length = 0;
  stageShell.saves.length = 0;
  stageShell.commands.length = 0;
  stageShell.configText = "";
  stageShell.workArea = null;
}

/** After each test: no hooks, the real loader and renderer, no imported models. */
export function releaseStage(): void {
  setStageHooks(null);
  setModelLoader(null);
  setStageRendererFactory(null);
  registerImportedModels([]);
}
