// The render check through the previous display layer (pixi.js and its Live2D
// plugin), run as a black box to compare our layer with.
import { Application } from "@pixi/app";
import { BatchRenderer, extensions } from "@pixi/core";
import { Live2DModel } from "pixi-live2d-display/cubism4";
import { logBench, logFirstFrame, logTrace, STAGE_HEIGHT, STAGE_WIDTH, STEP_MS, parameterDump, stagePlacement, type CheckRequest } from "./render-check-frames";

extensions.add(BatchRenderer);

export async function runOld(req: CheckRequest, url: string, canvas: HTMLCanvasElement): Promise<void> {
  const app = new Application({
    view: canvas,
    width: STAGE_WIDTH,
    height: STAGE_HEIGHT,
    backgroundAlpha: 0,
    resolution: 1,
    antialias: true,
    autoStart: false,
    sharedTicker: false,
  });
  const model = await Live2DModel.from(url, { autoInteract: false, autoUpdate: false });
  const internal = model.internalModel as unknown as {
    eyeBlink?: unknown;
    coreModel: { getModel(): unknown };
    update(dt: number, now: number): void;
  };
  model.scale.set(1, 1);
  const place = stagePlacement(model.width, model.height);
  model.scale.set(place.scale, place.scale);
  model.x = place.x;
  model.y = place.y;
  app.stage.addChild(model);
  if (req.frames === 0) {
    // Start-up figure: the first frame as soon as the model is there.
    app.renderer.render(app.stage);
    logFirstFrame();
  }
  // The plugin fetches physics and pose after the model has been handed over.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  // The plugin puts the motions' values back after each frame; the values the
  // frame was drawn with are those our runtime's update has just computed.
  const core = internal.coreModel.getModel() as unknown as { update(): void; parameters: { ids: string[]; values: Float32Array } };
  const coreUpdate = core.update;
  let drawn = Float32Array.from(core.parameters.values);
  core.update = function (this: typeof core) {
    coreUpdate.call(this);
    drawn = Float32Array.from(this.parameters.values);
  };
  if (!req.blink) internal.eyeBlink = undefined;
  if (req.motion && !(await model.motion(req.motion.group, req.motion.index, 3))) {
    throw new Error(`motion ${req.motion.group}:${req.motion.index} did not start`);
  }
  // The plugin advances the model while drawing it: one draw per step. Without
  // drawing, its internal model takes the same steps directly.
  for (let i = 1; i <= req.frames; i++) {
    if (req.draw) {
      model.update(STEP_MS);
      app.renderer.render(app.stage);
    } else {
      internal.update(STEP_MS, i * STEP_MS);
    }
    if (req.trace && i % req.trace === 0) logTrace(i, core.parameters.ids, drawn);
  }
  if (req.frames === 0 && req.draw) app.renderer.render(app.stage);
  if (req.bench && req.draw) logBench(req.bench, () => {
    model.update(STEP_MS);
    app.renderer.render(app.stage);
  });
  if (req.dump) {
    console.log("PARAMS " + JSON.stringify(parameterDump(core.parameters.ids, drawn)));
  }
}
