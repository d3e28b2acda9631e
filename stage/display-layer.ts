// The Live2D display layer chunk. Imported only after the Cubism Core script
// has defined its global: the plugin checks for it when it is evaluated.
import { Live2DModel } from "pixi-live2d-display/cubism4";
import type { Ticker } from "@pixi/ticker";
import type { Live2DModelLike } from "./live2d-runtime";

let tickerRegistered = false;

export async function createModel(url: string, ticker: unknown): Promise<Live2DModelLike> {
  if (!tickerRegistered && ticker) {
    Live2DModel.registerTicker(ticker as typeof Ticker);
    tickerRegistered = true;
  }
  // The stage's ticker advances the model on every tick and draws it only on some
  // (see frame-rate.ts), so the model does not update itself.
  const model = await Live2DModel.from(url, { autoInteract: false, autoUpdate: false });
  const driven = model as unknown as Live2DModelLike & { deltaTime: number; elapsedTime: number };
  driven.advance = (ms: number) => {
    model.update(ms);
    model.internalModel.update(driven.deltaTime, driven.elapsedTime);
    // Drawing updates the model with the time gathered since the last update: none is left.
    driven.deltaTime = 0;
  };
  return driven;
}
