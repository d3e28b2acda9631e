// The stage renderer on our own display layer: a transparent canvas drawn by
// WebGL 2 or by the runtime's software painter, and one ticker that advances the model on the stage, tells the listeners,
// and draws when the gate lets it. One frame-rate cap and one stop switch
// govern all per-frame work. Under the full rate the ticker follows the
// display's frames; under a lower cap it sleeps between its ticks instead of
// waking on every display frame.
import { Live2DRenderer, NativeRenderer, SoftwareRenderer, type Circle, type CoreModel, type Drawable, type Live2DModel } from "./live2d";
import type { Live2DModelLike } from "./live2d-runtime";
import { nativeStageChannel } from "./drawing";
import type { StageRenderer, StageRendererOptions } from "./renderer";

/** A tick advances the model by at most this, or two intervals of the cap when longer (a stalled page). */
export const MAX_TICK_MS = 100;
/** Display frames this close to the cap's interval count as due (frame times jitter). */
const DUE_SLACK_MS = 1;
/** Under a cap this slow (the rest rate) the ticker ticks from a timer, without display frames. */
export const TIMER_TICK_GAP_MS = 40;

export interface TickerClock {
  now(): number;
  frame(callback: (now: number) => void): number;
  cancelFrame(handle: number): void;
  timeout(callback: () => void, ms: number): number;
  cancelTimeout(handle: number): void;
}

const browserClock: TickerClock = {
  now: () => performance.now(),
  frame: (callback) => requestAnimationFrame(callback),
  cancelFrame: (handle) => cancelAnimationFrame(handle),
  timeout: (callback, ms) => window.setTimeout(callback, ms),
  cancelTimeout: (handle) => window.clearTimeout(handle),
};

/**
 * Calls `tick(deltaMs, now)` on display frames, at most `maxFps` times a
 * second, while running. The first tick after a start advances by nothing.
 */
export class StageTicker {
  private running = false;
  private frameHandle = 0;
  private timeoutHandle = 0;
  private lastTick = -1;
  private gapMs = 0;

  constructor(
    private readonly tick: (deltaMs: number, now: number) => void,
    private readonly clock: TickerClock = browserClock,
  ) {}

  setMaxFps(fps: number): void {
    this.gapMs = fps > 0 && Number.isFinite(fps) ? 1000 / fps : 0;
    if (this.running) this.schedule();
  }

  setRunning(running: boolean): void {
    if (running === this.running) return;
    this.running = running;
    if (running) {
      this.lastTick = -1;
      this.schedule();
    } else {
      this.cancel();
    }
  }

  get isRunning(): boolean {
    return this.running;
  }

  private cancel(): void {
    if (this.frameHandle) this.clock.cancelFrame(this.frameHandle);
    if (this.timeoutHandle) this.clock.cancelTimeout(this.timeoutHandle);
    this.frameHandle = 0;
    this.timeoutHandle = 0;
  }

  /** Waits for the next display frame, sleeping first when the next tick is far off. */
  private schedule(): void {
    this.cancel();
    const wait = this.lastTick < 0 ? 0 : this.lastTick + this.gapMs - this.clock.now();
    // At the rest rate the ticks come from a timer alone: the display's frames are not asked
    // for, so nothing wakes sixty times a second to pace them.
    if (this.gapMs >= TIMER_TICK_GAP_MS && this.lastTick >= 0) {
      this.timeoutHandle = this.clock.timeout(() => {
        this.timeoutHandle = 0;
        this.onFrame(this.clock.now());
      }, Math.max(0, wait));
      return;
    }
    // A display frame lasts about 16.7 ms: sleep through the ones that would be skipped.
    if (wait > 20) {
      this.timeoutHandle = this.clock.timeout(() => {
        this.timeoutHandle = 0;
        this.frameHandle = this.clock.frame((now) => this.onFrame(now));
      }, wait - 17);
    } else {
      this.frameHandle = this.clock.frame((now) => this.onFrame(now));
    }
  }

  private onFrame(now: number): void {
    this.frameHandle = 0;
    if (!this.running) return;
    if (this.lastTick >= 0 && now - this.lastTick < this.gapMs - DUE_SLACK_MS) {
      this.schedule();
      return;
    }
    const delta = this.lastTick < 0 ? 0 : Math.min(Math.max(MAX_TICK_MS, 2 * this.gapMs), now - this.lastTick);
    this.lastTick = now;
    this.tick(delta, now);
    if (this.running) this.schedule();
  }
}

/** What the stage needs of a display-layer renderer: the WebGL one or the software one. */
export interface LayerRenderer {
  readonly view: HTMLCanvasElement;
  readonly width: number;
  readonly height: number;
  resize(width: number, height: number): void;
  render(items: readonly Drawable[]): void;
  release(model: Live2DModel): void;
  onRestored: () => void;
  /** Movement (document pixels) a drawable may make before it is drawn anew; where supported. */
  setStep?(pixels: number): void;
  /** Gets ready to draw a model whose runtime is read, before its textures arrive; where it pays. */
  warmUp?(core: CoreModel): void;
  /** Whether the model is drawn on screen yet (see StageRenderer); absent: once added. */
  shows?(model: Live2DModel): boolean;
}

export function createWebGlStageRenderer(options: StageRendererOptions, clock: TickerClock = browserClock): StageRenderer {
  return createLayerStageRenderer(new Live2DRenderer({ width: options.width, height: options.height, resolution: options.resolution }), clock);
}

export function createNativeStageRenderer(options: StageRendererOptions, clock: TickerClock = browserClock): StageRenderer {
  const channel = nativeStageChannel();
  if (!channel) throw new Error("the shell does not draw the character here");
  return createLayerStageRenderer(new NativeRenderer({ width: options.width, height: options.height, resolution: options.resolution }, channel), clock);
}

export function createSoftwareStageRenderer(options: StageRendererOptions, clock: TickerClock = browserClock): StageRenderer {
  return createLayerStageRenderer(new SoftwareRenderer({ width: options.width, height: options.height, resolution: options.resolution }), clock);
}

function createLayerStageRenderer(renderer: LayerRenderer, clock: TickerClock): StageRenderer {
  let items: Drawable[] = [];
  const frameListeners: Array<(nowMs: number) => void> = [];
  let drawGate: (nowMs: number) => boolean = () => true;
  // A resize blanks the canvas: the next tick draws whatever the gate says.
  let drawOwed = false;
  const ticker = new StageTicker((delta, now) => {
    for (const item of items) if (!("kind" in item)) item.update(delta);
    for (const listener of frameListeners) listener(now);
    const gated = drawGate(now);
    if (gated || drawOwed) {
      drawOwed = false;
      renderer.render(items);
    }
  }, clock);
  // A restored context has lost every picture: draw again at once.
  renderer.onRestored = () => renderer.render(items);
  ticker.setRunning(true);

  const release = (model: Live2DModel) => {
    renderer.release(model);
    model.destroy();
  };

  return {
    view: renderer.view,
    get width() {
      return renderer.width;
    },
    get height() {
      return renderer.height;
    },
    resize(width, height) {
      // Resizing clears the canvas: the next tick draws it whatever the draw gate says.
      renderer.resize(width, height);
      drawOwed = true;
    },
    replaceWithModel(model: Live2DModelLike) {
      const next = model as unknown as Live2DModel;
      const removed = items;
      items = [next];
      for (const item of removed) if (!("kind" in item) && item !== next) release(item);
    },
    discardModel(model: Live2DModelLike) {
      const object = model as unknown as Live2DModel;
      if (items.includes(object)) return;
      release(object);
    },
    addCircle(color, x, y, radius) {
      const circle: Circle = { kind: "circle", color, x, y, radius };
      items = [...items, circle];
      renderer.render(items);
    },
    setMaxFps(fps) {
      ticker.setMaxFps(fps);
    },
    setRunning(running) {
      ticker.setRunning(running);
    },
    onFrame(callback) {
      frameListeners.push(callback);
    },
    setDrawGate(gate) {
      drawGate = gate;
    },
    setDrawStep(pixels) {
      renderer.setStep?.(pixels);
    },
    prepareFor(core) {
      renderer.warmUp?.(core as CoreModel);
    },
    shows(model) {
      return renderer.shows?.(model as unknown as Live2DModel) ?? true;
    },
  };
}
