// pixi.js implementation of the stage renderer: a transparent canvas whose
// drawing and model updates share one ticker, so one frame-rate cap and one
// stop switch govern all per-frame work. Only the parts of pixi.js the stage
// draws with are brought in: no interaction manager (the stage ignores the
// pointer, and it would poll on every frame), no loaders, filters or text.
import { Application } from "@pixi/app";
import { BatchRenderer, extensions } from "@pixi/core";
import type { DisplayObject } from "@pixi/display";
import { Graphics } from "@pixi/graphics";
import { Ticker, TickerPlugin, UPDATE_PRIORITY } from "@pixi/ticker";

extensions.add(BatchRenderer, TickerPlugin);
import type { Live2DModelLike } from "./live2d-runtime";
import type { StageRenderer, StageRendererOptions } from "./renderer";

type Textured = { textures?: Array<{ baseTexture: unknown; destroy(destroyBase?: boolean): void }> };

function texturesOf(object: unknown): NonNullable<Textured["textures"]> {
  const textures = (object as Textured).textures;
  return Array.isArray(textures) ? textures : [];
}

/**
 * Destroys a display object with its children, and those of its textures that
 * no kept object draws with: a model loaded again from the same files shares
 * its textures with the one it replaces.
 */
function release(object: DisplayObject, kept: readonly unknown[]): void {
  const keep = new Set(kept.flatMap((k) => texturesOf(k).map((t) => t.baseTexture)));
  const own = texturesOf(object);
  object.destroy({ children: true });
  for (const texture of own) if (!keep.has(texture.baseTexture)) texture.destroy(true);
}

export function createPixiRenderer(options: StageRendererOptions): StageRenderer {
  const app = new Application({
    width: options.width,
    height: options.height,
    backgroundColor: 0,
    backgroundAlpha: 0,
    resolution: options.resolution,
    autoDensity: true,
    antialias: true,
    sharedTicker: true,
  });
  const ticker = Ticker.shared;
  // One tick: advance the models on the stage, tell the listeners, then draw
  // only when the gate lets it (the application's own drawing on every tick is removed).
  ticker.remove(app.render, app);
  const frameListeners: Array<(nowMs: number) => void> = [];
  let drawGate: (nowMs: number) => boolean = () => true;
  ticker.add(
    () => {
      for (const child of app.stage.children) (child as unknown as Live2DModelLike).advance?.(ticker.deltaMS);
      for (const listener of frameListeners) listener(ticker.lastTime);
      if (drawGate(ticker.lastTime)) app.render();
    },
    undefined,
    UPDATE_PRIORITY.LOW,
  );
  return {
    view: app.view,
    ticker: Ticker,
    get width() {
      return app.renderer.width / app.renderer.resolution;
    },
    get height() {
      return app.renderer.height / app.renderer.resolution;
    },
    resize(width, height) {
      app.renderer.resize(width, height);
    },
    replaceWithModel(model: Live2DModelLike) {
      const removed = app.stage.removeChildren();
      app.stage.addChild(model as unknown as DisplayObject);
      for (const child of removed) if (child !== (model as unknown as DisplayObject)) release(child, [model]);
    },
    discardModel(model: Live2DModelLike) {
      const object = model as unknown as DisplayObject;
      if (object.parent === app.stage) return;
      release(object, app.stage.children);
    },
    addCircle(color, x, y, radius) {
      const circle = new Graphics();
      circle.beginFill(color);
      circle.drawCircle(x, y, radius);
      circle.endFill();
      app.stage.addChild(circle);
    },
    setMaxFps(fps) {
      ticker.maxFPS = fps;
    },
    setRunning(running) {
      if (running) ticker.start();
      else ticker.stop();
    },
    onFrame(callback) {
      frameListeners.push(callback);
    },
    setDrawGate(gate) {
      drawGate = gate;
    },
  };
}
