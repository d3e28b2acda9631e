// The Live2D runtime as the stage sees it: the Cubism Core script, loaded once,
// and the model interface of the display layer. The display layer (pixi.js and
// its Live2D plugin) is a separate chunk, imported at the first model load,
// because the plugin needs the Core's global when it is evaluated.

import type { CoreModelLike } from "./motion-speed";

export const CUBISM_CORE_SRC = "/vendor/live2dcubismcore.min.js";
const CORE_MARK = "data-live2d-core";

type LoadState = "loading" | "loaded" | "failed";
type CoreScript = HTMLScriptElement & { loadState?: LoadState };

function coreGlobal(win: Window): unknown {
  return (win as unknown as { Live2DCubismCore?: unknown }).Live2DCubismCore;
}

function settle(script: CoreScript): Promise<void> {
  return new Promise((resolve, reject) => {
    script.addEventListener("load", () => resolve(), { once: true });
    script.addEventListener("error", () => reject(new Error("Live2D Cubism Core script failed to load.")), {
      once: true,
    });
  });
}

/** Loads the Cubism Core script once; awaited before every model load. */
export async function ensureCubismCore(doc: Document = document): Promise<void> {
  const win = doc.defaultView ?? window;
  if (coreGlobal(win)) return;
  let script = doc.querySelector<CoreScript>(`script[${CORE_MARK}="true"]`);
  if (script && script.loadState === "failed") {
    script.remove();
    script = null;
  }
  if (script) {
    if (script.loadState === "loading") await settle(script);
  } else {
    const created = doc.createElement("script") as CoreScript;
    created.async = true;
    created.src = CUBISM_CORE_SRC;
    created.setAttribute(CORE_MARK, "true");
    created.loadState = "loading";
    const done = settle(created).then(
      () => {
        created.loadState = "loaded";
      },
      (error: unknown) => {
        created.loadState = "failed";
        throw error;
      },
    );
    doc.head.appendChild(created);
    await done;
  }
  if (!coreGlobal(win)) throw new Error("Live2D Cubism Core did not initialize.");
}

export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

interface PointLike {
  x: number;
  y: number;
  set(x: number, y?: number): void;
}

/** The model object of the display layer, as far as the stage uses it. */
export interface Live2DModelLike {
  x: number;
  y: number;
  rotation: number;
  readonly scale: PointLike;
  readonly skew: PointLike;
  readonly width: number;
  readonly height: number;
  getBounds(): Bounds;
  motion(group: string): Promise<boolean>;
  expression(name?: string): Promise<boolean>;
  focus(x: number, y: number, instant?: boolean): void;
  readonly internalModel: {
    coreModel: { setParameterValueById(id: string, value: number, weight?: number): void };
    settings: { getLipSyncParameters?(): string[] | undefined };
    idParamAngleY?: string;
    idParamBodyAngleX?: string;
  };
  destroy?(options?: unknown): void;
  /** Advances the model's animation by `ms` and updates it, without drawing (the stage's ticker calls it). */
  advance?(ms: number): void;
}

/** Creates a model from its model3.json URL (the runtime's `from`). */
export type ModelLoader = (url: string) => Promise<Live2DModelLike>;

interface DisplayLayerModule {
  createModel(url: string, ticker: unknown): Promise<Live2DModelLike>;
}

let registeredTicker: unknown = null;
let latestCore: CoreModelLike | null = null;
let coreWatched = false;

/**
 * The runtime model updated last: the one on the stage (a model that is not
 * drawn is not updated). Read after an update to see how the picture changed.
 */
export function latestCoreModel(): CoreModelLike | null {
  return latestCore;
}

/** Notes every runtime model the Core creates so that its updates can be followed. */
function watchCoreModels(): void {
  if (coreWatched) return;
  const core = coreGlobal(window) as { Model?: { fromMoc?: (moc: unknown) => unknown } } | undefined;
  const factory = core?.Model;
  if (!factory || typeof factory.fromMoc !== "function") return;
  coreWatched = true;
  const create = factory.fromMoc;
  factory.fromMoc = function (this: unknown, moc: unknown) {
    const model = create.call(this, moc) as (CoreModelLike & { update(): void }) | null;
    if (model && typeof model.update === "function") {
      const update = model.update;
      model.update = function (this: unknown) {
        update.call(this);
        latestCore = model;
      };
    }
    return model;
  };
}
let displayLayer: Promise<DisplayLayerModule> | null = null;

/** Makes the stage's ticker known to the runtime; the runtime animates models on it. */
export function registerStageTicker(ticker: unknown): void {
  registeredTicker = ticker;
}

const realLoader: ModelLoader = async (url) => {
  if (!displayLayer) {
    displayLayer = import("./display-layer").catch((error: unknown) => {
      displayLayer = null;
      throw error;
    });
  }
  const layer = await displayLayer;
  watchCoreModels();
  return layer.createModel(url, registeredTicker);
};

let activeLoader: ModelLoader = realLoader;

export function loadLive2DModel(url: string): Promise<Live2DModelLike> {
  return activeLoader(url);
}

/** Replaces the model loader (tests, and the placeholder runtime of the browser tests); null restores it. */
export function setModelLoader(loader: ModelLoader | null): void {
  activeLoader = loader ?? realLoader;
}

export function lipSyncIds(model: Live2DModelLike): string[] {
  const ids = model.internalModel.settings.getLipSyncParameters?.();
  return Array.isArray(ids) ? ids : [];
}
