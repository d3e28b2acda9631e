// What both renderers keep of their canvas: the element, its size in document pixels and the
// resolution that scales the backing store.
export interface RendererOptions {
  width: number;
  height: number;
  resolution?: number;
  canvas?: HTMLCanvasElement;
}

export class SizedCanvas {
  readonly view: HTMLCanvasElement;
  readonly resolution: number;
  private cssWidth: number;
  private cssHeight: number;

  constructor(options: RendererOptions) {
    this.view = options.canvas ?? document.createElement("canvas");
    this.resolution = options.resolution ?? 1;
    this.cssWidth = options.width;
    this.cssHeight = options.height;
    this.setSize(options.width, options.height);
  }

  get width(): number {
    return this.cssWidth;
  }

  get height(): number {
    return this.cssHeight;
  }

  /** Sets the size in document pixels; the backing store is that times the resolution. */
  resize(width: number, height: number): void {
    this.setSize(width, height);
  }

  private setSize(width: number, height: number): void {
    this.cssWidth = width;
    this.cssHeight = height;
    this.view.width = Math.max(1, Math.round(width * this.resolution));
    this.view.height = Math.max(1, Math.round(height * this.resolution));
  }
}
