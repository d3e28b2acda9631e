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
  const model = await Live2DModel.from(url, { autoInteract: false, autoUpdate: true });
  return model as unknown as Live2DModelLike;
}
