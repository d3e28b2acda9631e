// A Live2D model: its settings and runtime model, the per-frame update
// (motions, expressions, eye blink, gaze, breath, physics, lip sync, pose)
// and its placement on the stage (position, scale, rotation, bounds, hits).
import { coreGlobal, type CoreModel, type CoreMoc } from "./core";
import { parseMotion, type MotionData } from "./curves";
import { Breath, EyeBlink, Gaze } from "./behaviours";
import { ExpressionMixer, parseExpression, type ExpressionData } from "./expression";
import { DEFAULT_FADE, DEFAULT_IDLE_FADE, MotionQueue, PlayingMotion, Priority, type MotionTargets } from "./motion";
import { ParameterStore } from "./params";
import { Physics } from "./physics";
import { Pose } from "./pose";
import { parseModelSettings, type ModelSettings } from "./settings";
import { halvings, parseTextureLevels, pngSize, sameSite, textureLevelsUrl, textureSource, texelsPerUnit } from "./texture-size";

export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

export class Point {
  constructor(
    public x = 0,
    public y = 0,
  ) {}
  set(x: number, y: number = x): void {
    this.x = x;
    this.y = y;
  }
}

export interface LoadOptions {
  fetch?: typeof fetch;
  /**
   * The largest box (device pixels) the model's canvas is to be fitted into
   * while this load's textures serve (the stage: its box at the model's scale).
   * Textures larger than such a drawing needs are decoded smaller; without it
   * they are decoded as they are.
   */
  largestDrawing?: { width: number; height: number };
  /** Called with the runtime model as soon as its moc is read, while the textures are still arriving. */
  onRuntimeModel?: (core: CoreModel) => void;
  /** Random numbers for the idle choice and the blinks (tests make them fixed). */
  random?: () => number;
  /**
   * Keeps the moc and texture files (files) and decodes no texture: for a renderer that hands
   * them to the shell, which draws a replica of the model.
   */
  keepFiles?: boolean;
}

async function fetchOk(f: typeof fetch, url: string): Promise<Response> {
  const res = await f(url);
  if (!res.ok) throw new Error(`${url}: HTTP ${res.status}`);
  return res;
}

/** Decodes an image into premultiplied-alpha pixels ready for upload, halved `k` times. */
async function decodeTexture(blob: Blob, size: { width: number; height: number } | null, k: number): Promise<ImageBitmap> {
  const options: ImageBitmapOptions = { premultiplyAlpha: "premultiply", colorSpaceConversion: "none" };
  if (size && k > 0) {
    options.resizeWidth = Math.max(1, Math.round(size.width / 2 ** k));
    options.resizeHeight = Math.max(1, Math.round(size.height / 2 ** k));
    options.resizeQuality = "high";
  }
  return createImageBitmap(blob, options);
}

type Size = { width: number; height: number };

/** How often each texture may be halved for the largest drawing (see texture-size.ts); 0 where unknown. */
function halvingsFor(core: CoreModel, sizes: readonly (Size | null)[], largest: LoadOptions["largestDrawing"]): number[] {
  const c = core.canvasinfo;
  if (!largest || !sizes.every((s) => s !== null) || !(c.CanvasWidth > 0) || !(c.CanvasHeight > 0)) return sizes.map(() => 0);
  core.update();
  const density = texelsPerUnit(core.drawables, sizes as Size[]);
  const pixelsPerUnit = Math.min(largest.width / c.CanvasWidth, largest.height / c.CanvasHeight) * c.PixelsPerUnit;
  return sizes.map((s, i) => halvings(density[i], pixelsPerUnit, Math.min(s!.width, s!.height)));
}

/**
 * The texture files to decode: their bytes, their sizes and how often each is still to be halved
 * once decoded. A model with halved copies made at build time (a texture-levels sidecar) fetches
 * the copy of the size it needs once its moc is read; any other model fetches its full textures at
 * once, and works out the halvings when the moc is read as well.
 */
interface TextureFiles {
  /** Null for a file left unfetched: one of the page's own when only its path is needed. */
  blobs: (Blob | null)[];
  /** Where each was fetched from. */
  urls: string[];
  sizes: (Size | null)[];
  halvings: number[];
  /** Whether any texture is drawn from fewer texels than its file has. */
  reduced: boolean;
}

async function fetchTextureFiles(
  f: typeof fetch,
  modelUrl: string,
  textures: readonly string[],
  made: Promise<{ model: CoreModel }>,
  largest: LoadOptions["largestDrawing"],
  pathsOnly: boolean,
): Promise<TextureFiles> {
  const here = globalThis.location?.href;
  const sidecar = largest && here && sameSite(new URL(modelUrl), new URL(here)) ? textureLevelsUrl(modelUrl) : null;
  const levels = sidecar
    ? parseTextureLevels(await f(sidecar).then((r) => (r.ok ? r.json() : null)).catch(() => null), textures.length, modelUrl)
    : null;
  if (!levels) {
    const blobs = await Promise.all(textures.map(async (t) => (await fetchOk(f, t)).blob()));
    const sizes = await Promise.all(blobs.map(async (b) => pngSize(new Uint8Array(await b.slice(0, 24).arrayBuffer()))));
    const halvings = halvingsFor((await made).model, sizes, largest);
    return { blobs, urls: [...textures], sizes, halvings, reduced: halvings.some((n) => n > 0) };
  }
  const { model } = await made;
  const k = halvingsFor(model, levels, largest);
  const sources = textures.map((t, i) => textureSource(t, levels[i], k[i]));
  // The sidecar gives the sizes: a file of the page's own that is handed over by its path is not fetched.
  const fetched = (url: string) => !(pathsOnly && here && sameSite(new URL(url), new URL(here)));
  const blobs = await Promise.all(sources.map(async (s) => (fetched(s.url) ? (await fetchOk(f, s.url)).blob() : null)));
  const sizes = blobs.map((_, i) => {
    const copy = k[i] - sources[i].halvings;
    return { width: Math.max(1, levels[i].width >> copy), height: Math.max(1, levels[i].height >> copy) };
  });
  return { blobs, urls: sources.map((s) => s.url), sizes, halvings: sources.map((s) => s.halvings), reduced: k.some((n) => n > 0) };
}

/** A model's files as fetched: the moc, the PNG textures, and how often each is to be halved. */
export interface ModelFiles {
  moc: { url: string; bytes: ArrayBuffer };
  /** Each texture's URL and its bytes, fetched when asked for if they were not fetched yet. */
  textures: Array<{ url: string; bytes: () => Promise<ArrayBuffer> }>;
  halvings: number[];
}

/** The motion group of the models' idle motions. */
const IDLE_GROUP = "Idle";

export class Live2DModel {
  x = 0;
  y = 0;
  rotation = 0;
  readonly scale = new Point(1, 1);
  readonly skew = new Point(0, 0);
  /** Whole-model opacity (a motion's model opacity curve sets it). */
  opacity = 1;
  /** Automatic behaviours; the render check turns the blink off. */
  eyeBlinkEnabled = true;
  breathEnabled = true;
  /** The group the idle behaviour picks from when nothing plays ("" turns it off). */
  idleGroup = IDLE_GROUP;
  /** Lip-sync value for the LipSync parameters, null when the talking animation is not driving them. */
  lipSync: number | null = null;
  /** Called with each motion event's value. */
  onMotionEvent: (value: string) => void = () => {};
  destroyed = false;
  /**
   * The largest box (device pixels) the decoded textures are fine enough for, when they were
   * decoded smaller than their files; null when they hold every texel there is.
   */
  textureBox: { width: number; height: number } | null = null;

  readonly motions = new MotionQueue();
  readonly expressions = new ExpressionMixer();
  readonly gaze = new Gaze();
  private readonly targets: MotionTargets;
  private readonly blink: EyeBlink | null;
  private readonly breath: Breath;
  private readonly motionCache = new Map<string, Promise<MotionData>>();
  private readonly expressionCache = new Map<string, Promise<ExpressionData>>();
  private readonly overrides = new Map<number, { value: number; weight: number }>();
  private time = 0;
  private readonly canvas: { width: number; height: number; originX: number; originY: number; ppu: number };

  private constructor(
    readonly settings: ModelSettings,
    readonly core: CoreModel,
    private readonly moc: CoreMoc,
    readonly params: ParameterStore,
    readonly textures: ImageBitmap[],
    private readonly physics: Physics | null,
    private readonly pose: Pose | null,
    private readonly fetcher: typeof fetch,
    private readonly random: () => number,
  ) {
    this.motions.onEvent = (v) => this.onMotionEvent(v);
    const ids = (name: string) => (settings.groups.get(name) ?? []).map((id) => this.params.indexOf(id)).filter((i) => i >= 0);
    this.targets = { eyeBlinkIds: ids("EyeBlink"), lipSyncIds: ids("LipSync") };
    this.blink = this.targets.eyeBlinkIds.length > 0 ? new EyeBlink(this.targets.eyeBlinkIds, random) : null;
    this.breath = new Breath(this.params);
    const c = core.canvasinfo;
    this.canvas = { width: c.CanvasWidth, height: c.CanvasHeight, originX: c.CanvasOriginX, originY: c.CanvasOriginY, ppu: c.PixelsPerUnit };
    this.pose?.reset();
    core.update();
  }

  /** Loads a model from its model3.json URL; the runtime's global must exist. */
  static async from(url: string, options: LoadOptions = {}): Promise<Live2DModel> {
    const f = options.fetch ?? fetch.bind(globalThis);
    const absolute = new URL(url, globalThis.location?.href ?? "http://localhost/").toString();
    const settings = parseModelSettings(await (await fetchOk(f, absolute)).json(), absolute);
    const json = async (u?: string) => (u ? (await fetchOk(f, u)).json() : null);
    // The moc is read as soon as it is here, while the larger textures are still arriving.
    const made = fetchOk(f, settings.moc)
      .then((r) => r.arrayBuffer())
      .then((bytes) => {
        const core = coreGlobal();
        const moc = core.Moc.fromArrayBuffer(bytes);
        if (!moc) throw new Error(`${settings.moc}: not a loadable moc3 file`);
        const model = core.Model.fromMoc(moc);
        if (!model) {
          moc._release?.();
          throw new Error(`${settings.moc}: the model could not be created`);
        }
        try {
          options.onRuntimeModel?.(model);
        } catch (error) {
          console.debug("A listener of the runtime model failed.", error);
        }
        return { moc, model, bytes };
      });
    const parts = await Promise.allSettled([
      made,
      fetchTextureFiles(f, absolute, settings.textures, made, options.largestDrawing, options.keepFiles === true),
      json(settings.physics),
      json(settings.pose),
    ] as const);
    const [madePart, filesPart, physicsPart, posePart] = parts;
    const failed = parts.find((p) => p.status === "rejected");
    if (failed) {
      if (madePart.status === "fulfilled") {
        madePart.value.model.release();
        madePart.value.moc._release?.();
      }
      throw failed.reason;
    }
    const { moc, model, bytes } = (madePart as PromiseFulfilledResult<{ moc: CoreMoc; model: CoreModel; bytes: ArrayBuffer }>).value;
    const files = (filesPart as PromiseFulfilledResult<TextureFiles>).value;
    const physicsJson = (physicsPart as PromiseFulfilledResult<unknown>).value;
    const poseJson = (posePart as PromiseFulfilledResult<unknown>).value;
    let textures: ImageBitmap[] = [];
    let kept: ModelFiles | null = null;
    try {
      if (options.keepFiles) {
        kept = {
          moc: { url: settings.moc, bytes },
          textures: files.blobs.map((blob, i) => ({
            url: files.urls[i],
            bytes: async () => (blob ?? (await (await fetchOk(f, files.urls[i])).blob())).arrayBuffer(),
          })),
          halvings: files.halvings,
        };
      } else {
        textures = await Promise.all(files.blobs.map((b, i) => decodeTexture(b!, files.sizes[i], files.halvings[i])));
      }
    } catch (error) {
      model.release();
      moc._release?.();
      throw error;
    }
    const params = new ParameterStore(model);
    const physics = physicsJson ? new Physics(physicsJson, params) : null;
    const pose = poseJson ? new Pose(poseJson, params) : null;
    const built = new Live2DModel(settings, model, moc, params, textures, physics, pose, f, options.random ?? Math.random);
    // Drawn larger than this, the model would show fewer texels than pixels: it needs to be loaded anew.
    built.textureBox = files.reduced && options.largestDrawing ? { ...options.largestDrawing } : null;
    built.files = kept;
    return built;
  }

  /** Size of the model's canvas at the current scale, in stage pixels. */
  get width(): number {
    return this.canvas.width * Math.abs(this.scale.x);
  }

  get height(): number {
    return this.canvas.height * Math.abs(this.scale.y);
  }

  get canvasInfo(): Readonly<typeof this.canvas> {
    return this.canvas;
  }

  /**
   * The 2D affine map from model units to stage pixels, as [a, b, c, d, tx, ty]
   * with x' = a x + c y + tx and y' = b x + d y + ty.
   */
  unitToStage(): [number, number, number, number, number, number] {
    const { ppu, originX, originY } = this.canvas;
    // Model units to canvas pixels: x * ppu + originX, originY - y * ppu.
    const cos = Math.cos(this.rotation);
    const sin = Math.sin(this.rotation);
    const sx = this.scale.x;
    const sy = this.scale.y;
    const a = cos * sx * ppu;
    const b = sin * sx * ppu;
    const c = sin * sy * ppu;
    const d = -cos * sy * ppu;
    const lx = originX * sx;
    const ly = originY * sy;
    return [a, b, c, d, this.x + cos * lx - sin * ly, this.y + sin * lx + cos * ly];
  }

  /** The stage rectangle around the model's canvas. */
  getBounds(): Bounds {
    const cos = Math.cos(this.rotation);
    const sin = Math.sin(this.rotation);
    const w = this.canvas.width * this.scale.x;
    const h = this.canvas.height * this.scale.y;
    const xs = [0, w * cos, -h * sin, w * cos - h * sin].map((v) => v + this.x);
    const ys = [0, w * sin, h * cos, w * sin + h * cos].map((v) => v + this.y);
    const x = Math.min(...xs);
    const y = Math.min(...ys);
    return { x, y, width: Math.max(...xs) - x, height: Math.max(...ys) - y };
  }

  /** Stage rectangle around a drawable's vertices, or null when the model lacks it. */
  drawableBounds(id: string): Bounds | null {
    const d = this.core.drawables;
    const i = d.ids.indexOf(id);
    if (i < 0) return null;
    const v = d.vertexPositions[i];
    const [a, b, c, dd, tx, ty] = this.unitToStage();
    let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
    for (let k = 0; k < v.length; k += 2) {
      const x = a * v[k] + c * v[k + 1] + tx;
      const y = b * v[k] + dd * v[k + 1] + ty;
      if (x < minX) minX = x;
      if (x > maxX) maxX = x;
      if (y < minY) minY = y;
      if (y > maxY) maxY = y;
    }
    if (minX > maxX) return null;
    return { x: minX, y: minY, width: maxX - minX, height: maxY - minY };
  }

  /** Names of the hit areas whose drawable's bounds contain the stage point. */
  hitTest(x: number, y: number): string[] {
    const hits: string[] = [];
    for (const area of this.settings.hitAreas) {
      const b = this.drawableBounds(area.id);
      if (b && x >= b.x && x <= b.x + b.width && y >= b.y && y <= b.y + b.height) hits.push(area.name);
    }
    return hits;
  }

  /** Sets a parameter for the next update only; the LipSync parameters keep the value until it is 0. */
  setParameterValueById(id: string, value: number, weight = 1): void {
    const i = this.params.indexOf(id);
    if (i < 0) return;
    if (this.targets.lipSyncIds.includes(i) && weight === 1) {
      this.lipSync = value === 0 ? null : value;
      this.overrides.set(i, { value, weight });
      return;
    }
    this.overrides.set(i, { value, weight });
  }

  /** The model as the stage drives it: outside parameter sets, the lip-sync ids and the ids a nod turns. */
  get internalModel() {
    return {
      coreModel: { setParameterValueById: (id: string, value: number, weight?: number) => this.setParameterValueById(id, value, weight) },
      settings: { getLipSyncParameters: () => [...(this.settings.groups.get("LipSync") ?? [])] },
      idParamAngleY: "ParamAngleY",
      idParamBodyAngleX: "ParamBodyAngleX",
    };
  }

  /** Fetches and parses a JSON file once; a failed load is forgotten, so it is tried again next time. */
  private loadCached<T>(cache: Map<string, Promise<T>>, url: string, parse: (json: unknown) => T): Promise<T> {
    let p = cache.get(url);
    if (!p) {
      p = fetchOk(this.fetcher, url)
        .then((r) => r.json())
        .then(parse);
      p.catch(() => cache.delete(url));
      cache.set(url, p);
    }
    return p;
  }

  /**
   * Starts member `index` of a motion group (a random member not already
   * playing when omitted) at a priority; true once it has started.
   */
  async motion(group: string, index?: number, priority: number = Priority.Normal): Promise<boolean> {
    const list = this.settings.motions.get(group);
    if (!list || list.length === 0) return false;
    let k = index;
    if (k === undefined) {
      const free = list.map((_, i) => i).filter((i) => !this.motions.isPlaying(`${group}:${i}`));
      if (free.length === 0) return false;
      k = free[Math.floor(this.random() * free.length)];
    }
    const ref = list[k];
    if (!ref || !this.motions.reserve(priority)) return false;
    let data: MotionData;
    try {
      data = await this.loadCached(this.motionCache, ref.file, parseMotion);
    } catch (error) {
      this.motions.release(priority);
      throw error;
    }
    if (this.destroyed) return false;
    const playing = new PlayingMotion(data, `${group}:${k}`, {
      fadeIn: ref.fadeIn,
      fadeOut: ref.fadeOut,
      // The idle group's motions fade longer, also while the idle behaviour is off.
      defaultFade: group === IDLE_GROUP ? DEFAULT_IDLE_FADE : DEFAULT_FADE,
    });
    return this.motions.start(playing, priority, this.time);
  }

  /** Sets the named expression (a random other one without a name); false when absent or already set. */
  async expression(name?: string, mode: "set" | "add" = "set"): Promise<boolean> {
    const list = this.settings.expressions;
    const current = this.expressions.current;
    let entry = name === undefined ? undefined : list.find((e) => e.name === name);
    if (name === undefined) {
      const others = list.filter((e) => e.name !== current);
      if (others.length === 0) return false;
      entry = others[Math.floor(this.random() * others.length)];
    }
    if (!entry || entry.name === current) return false;
    const data = await this.loadCached(this.expressionCache, entry.file, parseExpression);
    if (mode === "add") this.expressions.add(entry.name, data);
    else this.expressions.set(entry.name, data);
    return true;
  }

  /** The names of the model's expressions and motion groups, as its settings list them. */
  expressionNames(): string[] {
    return this.settings.expressions.map((e) => e.name);
  }

  motionGroupNames(): string[] {
    return [...this.settings.motions.keys()];
  }

  /** The parameter offsets of a named expression, or null when the model has none of that name. */
  async expressionData(name: string): Promise<ExpressionData | null> {
    const entry = this.settings.expressions.find((e) => e.name === name);
    return entry ? this.loadCached(this.expressionCache, entry.file, parseExpression) : null;
  }

  /** Shows given offsets under `key`, fading every other expression out. */
  showExpression(key: string, data: ExpressionData): void {
    this.expressions.set(key, data);
  }

  /**
   * Stops every motion at once and returns the parameters to their defaults
   * (the automatic idle motion starts again unless `idleGroup` is cleared).
   */
  stopMotions(): void {
    this.motions.stopAll();
    this.params.reset();
    this.pose?.reset();
  }

  /** Fades every expression out. */
  fadeOutExpressions(): void {
    this.expressions.fadeOutAll();
  }

  /** The value of a parameter after the latest update (NaN when the model lacks it). */
  parameterValue(id: string): number {
    const i = this.params.indexOf(id);
    return i < 0 ? Number.NaN : this.core.parameters.values[i]!;
  }

  /** Turns head and eyes toward a stage point. */
  focus(x: number, y: number, instant = false): void {
    const [a, b, c, d, tx, ty] = this.unitToStage();
    // Stage point back to model units, then relative to the canvas centre in [-1, 1].
    const det = a * d - b * c;
    if (det === 0) return;
    const px = x - tx;
    const py = y - ty;
    const ux = (d * px - c * py) / det;
    const uy = (-b * px + a * py) / det;
    const { width, height, originX, originY, ppu } = this.canvas;
    const cx = (width / 2 - originX) / ppu;
    const cy = (originY - height / 2) / ppu;
    const gx = (ux - cx) / (width / 2 / ppu);
    const gy = (uy - cy) / (height / 2 / ppu);
    this.gaze.setTarget(gx, gy, instant);
  }

  /** Advances the model by dt milliseconds. */
  update(dtMs: number): void {
    if (this.destroyed) return;
    const dt = Math.max(0, dtMs) / 1000;
    this.time += dt;
    const p = this.params;
    p.load();
    const moving = this.motions.update(p, this.time, this.targets, this);
    if (!moving && this.settings.motions.has(this.idleGroup)) {
      this.motion(this.idleGroup, undefined, Priority.Idle).catch(() => {});
    }
    p.save();
    this.expressions.update(p, dt);
    if (!moving && this.eyeBlinkEnabled) this.blink?.update(p, dt);
    for (const [i, o] of this.overrides) p.set(i, o.value, o.weight);
    this.overrides.clear();
    this.gaze.advance(dt);
    this.gaze.apply(p);
    if (this.breathEnabled) this.breath.update(p, dt);
    this.physics?.update(dt);
    if (this.lipSync !== null) for (const i of this.targets.lipSyncIds) p.set(i, this.lipSync);
    this.pose?.update(dt);
    this.core.update();
  }

  /** The model's files, when loaded with keepFiles, until a renderer takes them (takeFiles). */
  files: ModelFiles | null = null;

  /** Hands the model's files over once: the model holds them no longer. */
  takeFiles(): ModelFiles | null {
    const files = this.files;
    this.files = null;
    return files;
  }

  /**
   * Frees the decoded textures once a renderer holds its own copy of them (the software
   * painter does); a renderer that uploads them again (after a lost WebGL context) must not.
   */
  closeTextures(): void {
    for (const t of this.textures) t.close?.();
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    this.motions.stopAll();
    this.core.release();
    // The parsed moc stays on the runtime's heap until it is released: once per model.
    this.moc._release?.();
    this.closeTextures();
  }
}
