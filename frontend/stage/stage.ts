// The character window's stage: starting it, loading the current model with its
// fallbacks and the preview debug hooks. It draws only: what moves the model
// once it is shown (idle loop, greetings), the settings record and the events
// to other windows are the character window's, given to the stage as hooks.
import { appState } from "../core/app-state";
import { getCurrentModelKey, modelPaths, resolveAssetUrl } from "../core/catalog";
import { DEFAULT_MODEL_KEY } from "../core/defaults";
import { frameRate } from "./frame-rate";
import { computeFitFactor, fitWindowToStage, layoutModel, modelBoxAt } from "./layout";
import { ensureCubismCore, loadLive2DModel } from "./live2d-runtime";
import { MotionMeter } from "./motion-speed";
import { silhouetteRects, type Rect } from "./silhouette";
import { createStageRenderer } from "./renderer-factory";
import { BASE_HEIGHT, BASE_WIDTH, runStageTick, stageState } from "./stage-state";

export const PLACEHOLDER_COLOR = 0xffb6c1;

/** What the character window does around the stage's own work. */
export interface StageHooks {
  /** The stage starts, before its renderer exists. */
  starting(): void;
  /** The renderer exists; the first model loads once this settles. */
  rendererReady(): Promise<void>;
  /** A model is about to be loaded: whatever animates the previous one stops. */
  beforeLoad(): void;
  /** The character scale to show the model of `key` at (0.3..2). */
  scaleFor(key: string): number;
  /** The model of `key` is shown. */
  loaded(key: string): void;
  /** The first frame with a model has been drawn (once per window). */
  firstFrame(): void;
  /**
   * The chosen model `key` could not be loaded and the packaged default is
   * shown in its place (the choice stays); null once the chosen model is shown.
   */
  fellBack(key: string | null): void;
}

const noHooks: StageHooks = {
  starting() {},
  rendererReady: () => Promise.resolve(),
  beforeLoad() {},
  scaleFor: () => 1,
  loaded() {},
  firstFrame() {},
  fellBack() {},
};
let hooks: StageHooks = noHooks;

/** Sets the hooks (null: none). */
export function setStageHooks(next: StageHooks | null): void {
  hooks = next ?? noHooks;
}

/** Performance marks for the figures: the stage's start and its first frame with a model. */
export const STAGE_START_MARK = "nuvolet-stage-start";
export const FIRST_MODEL_FRAME_MARK = "nuvolet-first-model-frame";
let firstModelFrameMarked = false;

function watchVisibility(): void {
  const update = () => frameRate.setHidden(document.visibilityState === "hidden");
  document.addEventListener("visibilitychange", update);
  update();
}

let stageStarting: Promise<void> | null = null;

/**
 * Starts loading the runtime's script (its WebAssembly compiled as it runs), which the first
 * model load waits for and which needs nothing of the backend, so that it loads while the
 * window is still asking the backend for its companion. A failure is left to that first load,
 * which tries again and reports it.
 */
export function prepareStage(): void {
  ensureCubismCore().catch(() => undefined);
}

/**
 * Creates the renderer and loads the first model, once per character window.
 * A call while a start is under way shares that start instead of making a
 * second canvas.
 */
export function startStage(): Promise<void> {
  if (stageState.stageStarted) return Promise.resolve();
  if (!stageStarting) {
    stageStarting = runStageStart().finally(() => {
      stageStarting = null;
    });
  }
  return stageStarting;
}

async function runStageStart(): Promise<void> {
  performance.mark(STAGE_START_MARK);
  hooks.starting();
  const size = { width: BASE_WIDTH, height: BASE_HEIGHT };
  const resolution = window.devicePixelRatio || 1;
  const renderer = await createStageRenderer({ ...size, resolution });
  await hooks.rendererReady();
  const host = document.getElementById("character-canvas");
  if (host) {
    renderer.view.style.width = "100%";
    renderer.view.style.height = "100%";
    host.appendChild(renderer.view);
  }
  stageState.renderer = renderer;
  const meter = new MotionMeter();
  renderer.onFrame((now) => {
    const model = stageState.model;
    if (model?.core) frameRate.observeSpeed(meter.measure(model.core, model.height, now));
  });
  renderer.onFrame(runStageTick);
  renderer.setDrawGate((now) => {
    const draw = frameRate.shouldDraw(now);
    if (draw) renderer.setDrawStep(frameRate.drawStep());
    const model = stageState.model;
    if (draw && !firstModelFrameMarked && model && (stageState.renderer?.shows?.(model) ?? true)) {
      firstModelFrameMarked = true;
      performance.mark(FIRST_MODEL_FRAME_MARK);
      // Told once the tick has drawn the frame, not before.
      setTimeout(() => hooks.firstFrame(), 0);
    }
    return draw;
  });
  frameRate.attach(renderer);
  watchVisibility();
  await loadCurrentModel();
  stageState.stageStarted = true;
}

/** Each load's number: only the latest load may put its model on the stage. */
let latestLoad = 0;

/** Pauses before a model served by the backend is tried again after a failed load: growing, then capped. */
export const MODEL_RETRY_DELAYS_MS: readonly number[] = [2_000, 3_000, 5_000, 8_000, 10_000];
let modelRetry: ReturnType<typeof setTimeout> | undefined;
let modelRetryAttempt = 0;
/** The packaged default stands in for a chosen model that could not be loaded. */
let standingIn = false;

/**
 * Loads the model of `url` and puts it on the stage as the model of `key`,
 * at the scale of `scaleKey`. Answers "shown", "failed", or "replaced" when
 * a later load started meanwhile.
 */
async function showModel(key: string, url: string, scaleKey: string, token: number): Promise<"shown" | "failed" | "replaced"> {
  try {
    hooks.beforeLoad();
    await ensureCubismCore();
    // Textures are decoded no larger than the model's drawing at its scale needs; enlarging it
    // past that loads it anew.
    const scale = hooks.scaleFor(scaleKey);
    const model = await loadLive2DModel(url, {
      largestDrawing: modelBoxAt(scale),
      onRuntimeModel: (core) => stageState.renderer?.prepareFor?.(core),
    });
    if (token !== latestLoad) {
      console.debug("Dropped a model load that a later load replaced.", key);
      stageState.renderer?.discardModel(model);
      return "replaced";
    }
    model.x = 0;
    model.y = 0;
    model.scale.set(1, 1);
    appState.currentScale = hooks.scaleFor(scaleKey);
    stageState.renderer?.replaceWithModel(model);
    stageState.model = model;
    stageState.fitFactor = computeFitFactor();
    layoutModel();
    frameRate.boost(3000);
    hooks.loaded(key);
    console.log("✅ Live2D 模型加载成功");
    return "shown";
  } catch (error) {
    console.error("❌ Live2D 模型加载失败:", error);
    return token === latestLoad ? "failed" : "replaced";
  }
}

/** Whether a model's files come from the backend (an imported or installed model). */
function servedByBackend(url: string): boolean {
  try {
    return new URL(url, window.location.href).origin === new URL(appState.backendBaseUrl).origin;
  } catch {
    return false;
  }
}

/**
 * Loads the model of the current key; when it fails, shows Mao instead (then
 * the placeholder circle) while the key stays the user's choice: the record
 * keeps it, and a model served by the backend is tried again a few seconds
 * later until it loads or another model is chosen. Loads can overlap (a
 * switch does not wait for the load it starts): a load that is no longer the
 * latest when its model arrives drops it, so the model the user chose last is
 * the one shown. The window takes the stage's size after every load.
 */
export async function loadCurrentModel(): Promise<void> {
  const token = ++latestLoad;
  clearTimeout(modelRetry);
  const key = getCurrentModelKey();
  const url = resolveAssetUrl(modelPaths.get(key) ?? (modelPaths.get(DEFAULT_MODEL_KEY) as string));
  let result = await showModel(key, url, key, token);
  if (result === "replaced") return;
  if (result === "shown") {
    modelRetryAttempt = 0;
    if (standingIn) hooks.fellBack(null);
    standingIn = false;
  } else if (key !== DEFAULT_MODEL_KEY) {
    console.warn("Showing the packaged default model while the chosen one cannot be loaded.", key);
    const fallbackUrl = resolveAssetUrl(modelPaths.get(DEFAULT_MODEL_KEY) as string);
    result = await showModel(DEFAULT_MODEL_KEY, fallbackUrl, key, token);
    if (result === "replaced") return;
    if (result === "failed") showPlaceholder();
    standingIn = true;
    hooks.fellBack(key);
    if (servedByBackend(url)) retryModelLater(key, token);
  } else {
    showPlaceholder();
  }
  if (token === latestLoad) await fitWindowToStage();
}

function retryModelLater(key: string, token: number): void {
  const delay = MODEL_RETRY_DELAYS_MS[Math.min(modelRetryAttempt, MODEL_RETRY_DELAYS_MS.length - 1)];
  modelRetryAttempt += 1;
  modelRetry = setTimeout(() => {
    if (token === latestLoad && getCurrentModelKey() === key) void loadCurrentModel();
  }, delay);
}

/** The pink circle shown when no model can be loaded. */
export function showPlaceholder(): void {
  stageState.renderer?.addCircle(PLACEHOLDER_COLOR, 200, 400, 100);
}

/** Debug hook: fits the current model into the middle of the stage for a preview picture. */
export function fitCurrentModelForPreview(): boolean {
  const { model, renderer } = stageState;
  if (!model || !renderer) return false;
  model.scale.set(1, 1);
  model.x = 0;
  model.y = 0;
  model.rotation = 0;
  model.skew.set(0, 0);
  const bounds = model.getBounds();
  if (!bounds || bounds.width === 0 || bounds.height === 0) {
    layoutModel();
    return false;
  }
  const width = renderer.width;
  const height = renderer.height;
  const s = Math.min((0.78 * width) / bounds.width, (0.84 * height) / bounds.height);
  model.scale.set(s, s);
  const fitted = model.getBounds();
  if (!fitted) {
    layoutModel();
    return false;
  }
  model.x += 0.5 * width - (fitted.x + fitted.width / 2);
  model.y += 0.56 * height - (fitted.y + fitted.height / 2);
  return true;
}

/** Debug hook: where the current model is drawn, or null. */
export function getCurrentModelPreviewBounds(): { x: number; y: number; width: number; height: number } | null {
  const model = stageState.model;
  if (!model) return null;
  const b = model.getBounds();
  return b ? { x: b.x, y: b.y, width: b.width, height: b.height } : null;
}

/**
 * The drawn model's coarse silhouette in stage pixels (boxes of its visible drawables on a grid
 * of `cell` pixels); empty without a model or before its first update.
 */
export function getCurrentModelSilhouette(cell: number): Rect[] {
  const canvas = getCurrentModelPreviewBounds();
  const core = stageState.model?.core;
  if (!canvas || !core) return [];
  return silhouetteRects(core, canvas, cell);
}
