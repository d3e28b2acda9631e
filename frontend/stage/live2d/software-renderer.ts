// Software renderer of models and filled circles into a transparent 2D canvas.
// The runtime's painter (in the WebAssembly module) draws the model into RGBA rows
// and keeps the picture between frames; each frame only the regions whose drawables
// changed are drawn again and put into the canvas. Where WebGL runs in software and
// the page is composited without a GPU, this costs a fraction of a WebGL frame.
import { coreGlobal, type CoreModel, type CorePainter } from "./core";
import type { Live2DModel } from "./model";
import { paintCircle } from "./circle";
import type { Circle, Drawable } from "./renderer";
import { SizedCanvas, type RendererOptions } from "./sized-canvas";

type Scratch = OffscreenCanvas | HTMLCanvasElement;

/** Straight-alpha pixels of a decoded texture, read through the scratch canvas. */
function pixelsOf(bitmap: ImageBitmap, canvas: Scratch): ImageData {
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  const context = canvas.getContext("2d") as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null;
  if (!context) throw new Error("2D canvas is not available");
  context.clearRect(0, 0, bitmap.width, bitmap.height);
  context.drawImage(bitmap, 0, 0);
  return context.getImageData(0, 0, bitmap.width, bitmap.height);
}

/**
 * Frees the pixels of an ImageData at once: a texture's copy is tens of megabytes that the
 * garbage collector would otherwise give back only when it next runs (often much later at rest).
 */
function freePixels(image: ImageData): void {
  const buffer = image.data.buffer as ArrayBuffer & { transfer?: (length: number) => ArrayBuffer };
  try {
    buffer.transfer?.(0);
  } catch {
    // A buffer that cannot be detached is left to the garbage collector.
  }
}

/** The size of the picture a warm-up draws: small, so that it costs milliseconds. */
const WARM_UP_SIZE = { width: 48, height: 72 };

/** Whether the painter's code has run once in this page (see SoftwareRenderer.warmUp). */
let warmedUp = false;

export class SoftwareRenderer extends SizedCanvas {
  private readonly context: CanvasRenderingContext2D;
  private painterObject: CorePainter | null = null;
  private step = 0;
  /** The model whose textures the painter holds. */
  private textured: Live2DModel | null = null;
  /** Circles were drawn last time: the next model frame starts from a clear canvas. */
  private shapes = false;
  /** Pixels the painter shaded in the last frame (figures). */
  lastPixelsShaded = 0;
  /** Never called: a 2D canvas keeps its picture. */
  onRestored: () => void = () => {};

  constructor(options: RendererOptions) {
    super(options);
    const context = this.view.getContext("2d");
    if (!context) throw new Error("2D canvas is not available");
    this.context = context;
  }

  /** The runtime's painter, made once the runtime script has loaded (with the first model). */
  private get painter(): CorePainter {
    if (!this.painterObject) {
      const Painter = coreGlobal().Painter;
      if (!Painter) throw new Error("the runtime has no software painter");
      this.painterObject = new Painter(this.view.width, this.view.height);
      this.painterObject.setStep(this.step * this.resolution);
    }
    return this.painterObject;
  }

  /**
   * Document pixels a drawable may move before it is drawn at its new place: slow movement
   * then costs one redraw of its region per step instead of one per frame; what comes to
   * rest is drawn at its exact place. 0 (the default) draws every movement, as WebGL does.
   */
  setStep(pixels: number): void {
    this.step = Math.max(0, pixels);
    this.painterObject?.setStep(this.step * this.resolution);
  }

  /**
   * Draws a model once into a small throwaway picture, textured with single texels. The painter's
   * code is made ready by the page the first time it runs, which makes the first frame of the
   * first model cost ten times a later one; run while the model's textures are still arriving,
   * the warm-up takes that time off the first frame for a few milliseconds. Once per page.
   */
  warmUp(core: CoreModel): void {
    const Painter = coreGlobal().Painter;
    const c = core.canvasinfo;
    if (warmedUp || !Painter || !(c.CanvasWidth > 0) || !(c.CanvasHeight > 0)) return;
    warmedUp = true;
    let textures = 0;
    for (let i = 0; i < core.drawables.count; ++i) textures = Math.max(textures, core.drawables.textureIndices[i] + 1);
    const { width, height } = WARM_UP_SIZE;
    const scale = Math.min(width / c.CanvasWidth, height / c.CanvasHeight);
    const ppu = c.PixelsPerUnit * scale;
    const painter = new Painter(width, height);
    try {
      const texel = { width: 1, height: 1, data: new Uint8ClampedArray([255, 255, 255, 255]) };
      painter.setTextures(Array.from({ length: textures }, () => texel));
      core.update();
      painter.draw(core, [ppu, 0, 0, -ppu, c.CanvasOriginX * scale, c.CanvasOriginY * scale], 1);
    } catch (error) {
      console.debug("The painter's warm-up failed.", error);
    } finally {
      painter.release();
    }
  }

  get contextLost(): boolean {
    return false;
  }

  /** Sets the size in document pixels; the backing store is that times the resolution. */
  override resize(width: number, height: number): void {
    super.resize(width, height);
    this.painterObject?.resize(this.view.width, this.view.height);
  }

  render(items: readonly Drawable[]): void {
    const circles = items.filter((item): item is Circle => "kind" in item);
    const model = items.find((item): item is Live2DModel => !("kind" in item));
    if (circles.length > 0 || this.shapes) {
      this.context.clearRect(0, 0, this.view.width, this.view.height);
      this.painterObject?.clear();
    }
    if (model) this.drawModel(model);
    for (const circle of circles) paintCircle(this.context, circle, this.resolution);
    this.shapes = circles.length > 0;
  }

  private drawModel(model: Live2DModel): void {
    if (this.textured !== model) {
      this.giveTextures(model);
      this.textured = model;
    }
    const r = this.resolution;
    const [a, b, c, d, tx, ty] = model.unitToStage();
    const regions = this.painter.draw(model.core, [a * r, b * r, c * r, d * r, tx * r, ty * r], model.opacity);
    this.lastPixelsShaded = this.painter.pixelsShaded();
    for (const region of regions) {
      this.context.putImageData(new ImageData(region.rows, region.width, region.height), region.x, region.y);
    }
  }

  /**
   * Hands the model's textures to the painter, which keeps its own copy: the straight-alpha
   * reads, the scratch canvas and the model's decoded bitmaps are freed at once, so a model
   * at rest holds its textures once (in the painter) and a switch leaves nothing behind.
   */
  private giveTextures(model: Live2DModel): void {
    const scratch: Scratch =
      typeof OffscreenCanvas === "function" ? new OffscreenCanvas(1, 1) : document.createElement("canvas");
    const pixels: ImageData[] = [];
    try {
      for (const bitmap of model.textures) pixels.push(pixelsOf(bitmap, scratch));
      this.painter.setTextures(pixels);
    } finally {
      for (const image of pixels) freePixels(image);
      scratch.width = 0;
      scratch.height = 0;
    }
    model.closeTextures();
  }


  /** Frees the painter's copy of a model's textures once it is no longer drawn. */
  release(model: Live2DModel): void {
    if (this.textured !== model || !this.painterObject) return;
    this.painter.setTextures([]);
    this.painter.clear();
    this.textured = null;
  }

  /** Frees the painter (the renderer is not used again). */
  destroy(): void {
    this.painterObject?.release();
    this.painterObject = null;
  }
}
