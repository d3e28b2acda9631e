// The Live2D runtime as the stage sees it: the moc3 runtime script, loaded
// once, and the model interface of our display layer (stage/live2d/). The
// display layer is a separate chunk, imported at the first model load.

import { backendFetch } from "../core/backend-secret";
import { chosenDrawing } from "./drawing";
import type { CoreModelLike } from "./motion-speed";
import type { SilhouetteModel } from "./silhouette";

/** Parameter offsets shown as an expression, with their fade times in seconds. */
export interface ExpressionLook {
  fadeIn: number;
  fadeOut: number;
  parameters: Array<{ id: string; value: number; blend: "Add" | "Multiply" | "Overwrite" }>;
}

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
  destroy?(): void;
  /** Names of the model's hit areas (its model3.json HitAreas) whose drawables hold the stage point. */
  hitTest?(x: number, y: number): string[];
  /** The model's own settings: its motion groups by name (absent on stand-ins). */
  readonly settings?: { readonly motions: ReadonlyMap<string, unknown> };
  /** Expression and motion names, named expressions' offsets, and showing offsets (absent on stand-ins). */
  expressionNames?(): string[];
  motionGroupNames?(): string[];
  expressionData?(name: string): Promise<ExpressionLook | null>;
  showExpression?(key: string, data: ExpressionLook): void;
  fadeOutExpressions?(): void;
  parameterValue?(id: string): number;
  /** The motion group played whenever nothing else plays ("" for none), and stopping every motion. */
  idleGroup?: string;
  stopMotions?(): void;
  /** The largest box (device pixels) its textures were decoded for, when decoded smaller than their files. */
  readonly textureBox?: { width: number; height: number } | null;
  /** The runtime model: its drawables after the latest update (absent on stand-ins). */
  readonly core?: CoreModelLike & SilhouetteModel;
}

/** How a model is loaded: the largest box (device pixels) it is to be fitted into with these textures, if known. */
export interface ModelLoadOptions {
  largestDrawing?: { width: number; height: number };
  /** Called with the runtime model once its moc is read (see the stage renderer's prepareFor). */
  onRuntimeModel?: (core: unknown) => void;
}

/** Creates a model from its model3.json URL (the runtime's `from`). */
export type ModelLoader = (url: string, options?: ModelLoadOptions) => Promise<Live2DModelLike>;

let displayLayer: Promise<typeof import("./live2d")> | null = null;

const realLoader: ModelLoader = async (url, options = {}) => {
  if (!displayLayer) {
    displayLayer = import("./live2d").catch((error: unknown) => {
      displayLayer = null;
      throw error;
    });
  }
  const { Live2DModel } = await displayLayer;
  return Live2DModel.from(url, {
    fetch: backendFetch,
    largestDrawing: options.largestDrawing,
    onRuntimeModel: options.onRuntimeModel,
    // The shell draws a replica of the model from the same moc.
    keepFiles: chosenDrawing() === "native",
  });
};

let activeLoader: ModelLoader = realLoader;

export function loadLive2DModel(url: string, options?: ModelLoadOptions): Promise<Live2DModelLike> {
  return activeLoader(url, options);
}

/** Replaces the model loader (tests, and the placeholder runtime of the browser tests); null restores it. */
export function setModelLoader(loader: ModelLoader | null): void {
  activeLoader = loader ?? realLoader;
}

export function lipSyncIds(model: Live2DModelLike): string[] {
  const ids = model.internalModel.settings.getLipSyncParameters?.();
  return Array.isArray(ids) ? ids : [];
}
