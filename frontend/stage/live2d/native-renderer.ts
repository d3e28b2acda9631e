// Renderer whose models the shell draws. The page keeps each model's runtime, motions and
// physics; the shell holds a replica of the model (the same moc, handed over once with the
// texture files, which the page never decodes) and, for each frame drawn here, is sent the
// model's parameter values and part opacities, updates the replica and paints it under the
// page with the software painter. The page's own canvas then changes only for filled circles,
// so the web view composites nothing while the character moves.
import type { Live2DModel, ModelFiles } from "./model";
import { paintCircle } from "./circle";
import type { Circle, Drawable } from "./renderer";
import { SizedCanvas, type RendererOptions } from "./sized-canvas";
import { sameSite } from "./texture-size";

/** Where the shell's stage takes its messages. */
export interface StageChannel {
  postMessage(message: unknown): void;
}

/** The numbers of a frame before the parameters (the shell reads them in this order). */
export const FRAME_HEADER = 13;

/** Bytes as base64: the channel carries strings and plain values whole, typed arrays not. */
export function base64(bytes: Uint8Array | Uint8ClampedArray): string {
  const chunk = 0x8000;
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i += chunk) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + chunk) as unknown as number[]));
  }
  return btoa(parts.join(""));
}

/** A file as the shell takes it: its path when it is one of the program's own, else its bytes. */
async function source(url: string, bytes: () => Promise<ArrayBuffer>): Promise<{ file: string } | { base64: string }> {
  const here = globalThis.location;
  const at = new URL(url, here?.href);
  if (here && sameSite(at, new URL(here.href))) return { file: decodeURIComponent(at.pathname) };
  return { base64: base64(new Uint8Array(await bytes())) };
}

/** The "model" message for the shell. */
async function describe(files: ModelFiles): Promise<unknown> {
  return {
    type: "model",
    moc: await source(files.moc.url, async () => files.moc.bytes),
    textures: await Promise.all(
      files.textures.map(async (t, i) => ({ source: await source(t.url, t.bytes), halvings: files.halvings[i] ?? 0 })),
    ),
  };
}

export class NativeRenderer extends SizedCanvas {
  /** The page's own canvas holds filled circles only: made when the first is drawn. */
  private context2d: CanvasRenderingContext2D | null = null;
  private step = 0;
  /** The model the shell holds a replica of. */
  private sent: Live2DModel | null = null;
  /** The model whose files are on their way to the shell. */
  private sending: Live2DModel | null = null;
  /** A model the shell cannot draw (loaded without its files): said once. */
  private refused: Live2DModel | null = null;
  private frame: number[] = [];
  private shapes = false;
  onRestored: () => void = () => {};

  constructor(
    options: RendererOptions,
    private readonly channel: StageChannel,
  ) {
    super(options);
  }

  private get context(): CanvasRenderingContext2D {
    if (!this.context2d) {
      this.context2d = this.view.getContext("2d");
      if (!this.context2d) throw new Error("2D canvas is not available");
    }
    return this.context2d;
  }

  get contextLost(): boolean {
    return false;
  }

  setStep(pixels: number): void {
    this.step = Math.max(0, pixels);
  }

  render(items: readonly Drawable[]): void {
    const circles = items.filter((item): item is Circle => "kind" in item);
    const model = items.find((item): item is Live2DModel => !("kind" in item));
    if (circles.length > 0 || this.shapes) {
      if (this.shapes) this.context.clearRect(0, 0, this.view.width, this.view.height);
      this.channel.postMessage({ type: "clear" });
    }
    if (model) this.drawModel(model);
    for (const circle of circles) paintCircle(this.context, circle, this.resolution);
    this.shapes = circles.length > 0;
  }

  private drawModel(model: Live2DModel): void {
    if (this.sent !== model && !this.send(model)) return;
    const core = model.core;
    const values = core.parameters.values;
    const parts = core.parts.opacities;
    const f = this.frame;
    const r = this.resolution;
    const box = this.view.getBoundingClientRect();
    const [a, b, c, d, tx, ty] = model.unitToStage();
    f.length = 0;
    f.push(box.left, box.top, this.view.width, this.view.height, r, a * r, b * r, c * r, d * r, tx * r, ty * r, model.opacity, this.step * r);
    f.push(values.length);
    for (let i = 0; i < values.length; ++i) f.push(values[i]);
    f.push(parts.length);
    for (let i = 0; i < parts.length; ++i) f.push(parts[i]);
    this.channel.postMessage(f);
  }

  /**
   * Hands the model's moc and PNG textures to the shell: the program's own files by their
   * path (the shell reads them itself), others as base64. Frames wait until it is sent.
   */
  private send(model: Live2DModel): boolean {
    if (this.sending === model || this.refused === model) return false;
    const files = model.takeFiles();
    if (!files) {
      this.refused = model;
      console.warn("The shell cannot draw a model loaded without its files.");
      return false;
    }
    this.sending = model;
    void describe(files).then(
      (message) => {
        if (this.sending !== model) return;
        this.sending = null;
        this.channel.postMessage(message);
        this.sent = model;
        // The model is shown at once, not at the next drawn tick.
        this.drawModel(model);
      },
      (error: unknown) => {
        if (this.sending === model) this.sending = null;
        console.warn("The model's files could not be handed to the shell.", error);
      },
    );
    return false;
  }


  /** Whether the shell holds the model's replica, so that its frames are drawn. */
  shows(model: Live2DModel): boolean {
    return this.sent === model;
  }

  /** The shell lets go of its replica once the model is no longer drawn. */
  release(model: Live2DModel): void {
    if (this.sending === model) this.sending = null;
    if (this.sent !== model) return;
    this.channel.postMessage({ type: "release" });
    this.sent = null;
  }

  destroy(): void {
    this.sending = null;
    if (this.sent) this.channel.postMessage({ type: "release" });
    this.sent = null;
  }
}
