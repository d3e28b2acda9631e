// Layout of the model on the stage and the character scale with the window
// size that follows it.
import { appState } from "../core/app-state";
import { setWindowSize, workAreaSize } from "../core/shell-client";
import { BASE_HEIGHT, BASE_WIDTH, stageState } from "./stage-state";

export const MIN_SCALE = 0.3;
export const MAX_SCALE = 2;

function roundHalfUp(value: number): number {
  return Math.floor(value + 0.5);
}

/** The stage size for a scale: 480 by 720 times the scale, rounded to whole pixels (halves up). */
export function stageSizeFor(scale: number): { width: number; height: number } {
  return { width: roundHalfUp(BASE_WIDTH * scale), height: roundHalfUp(BASE_HEIGHT * scale) };
}

/** The largest scale the screen allows: its work area holds the whole stage (MAX_SCALE until known). */
let screenLargest = MAX_SCALE;

export function clampScale(scale: number): number {
  return Math.min(MAX_SCALE, screenLargest, Math.max(MIN_SCALE, scale));
}

/**
 * The largest scale whose stage fits a work area (logical pixels), in whole percent, so the
 * window never reaches past the screen's edge; never below MIN_SCALE nor above MAX_SCALE.
 */
export function largestScaleWithin(area: { width: number; height: number }): number {
  const fit = Math.floor(Math.min(area.width / BASE_WIDTH, area.height / BASE_HEIGHT) * 100) / 100;
  return Math.min(MAX_SCALE, Math.max(MIN_SCALE, fit));
}

/** Asks the shell for the work area of the window's monitor and takes its largest scale. */
export async function followScreen(): Promise<void> {
  try {
    const area = await workAreaSize();
    screenLargest = area ? largestScaleWithin(area) : MAX_SCALE;
  } catch (error) {
    console.debug("The screen's work area is unknown.", error);
  }
}

/** Whether a stored scale can be used as it is: a finite number within 0.3..2. */
export function isUsableScale(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value) && value >= MIN_SCALE && value <= MAX_SCALE;
}

/**
 * Brings the character window to the stage size of the current scale, so the model is never cut;
 * a scale too large for the screen is brought down to the largest that fits first.
 */
export async function fitWindowToStage(): Promise<void> {
  await followScreen();
  if (appState.currentScale > screenLargest) {
    appState.currentScale = screenLargest;
    layoutModel();
  }
  const { width, height } = stageSizeFor(appState.currentScale);
  try {
    await setWindowSize(width, height);
  } catch (error) {
    console.debug("Window resize failed.", error);
  }
}

/** The scale at which the model fills 90% of the base width or 92% of the base height. */
/** The box the model is fitted into at scale 1 (stage pixels). */
const FIT_BOX = { width: BASE_WIDTH * 0.9, height: BASE_HEIGHT * 0.92 };

/** The box the model is fitted into at a scale, in device pixels. */
export function modelBoxAt(scale: number): { width: number; height: number } {
  const dpr = Math.max(1, globalThis.devicePixelRatio || 1);
  const s = clampScale(scale);
  return { width: FIT_BOX.width * s * dpr, height: FIT_BOX.height * s * dpr };
}

/**
 * Whether a model drawn at a scale would show fewer texels than pixels: its textures were decoded
 * for a smaller box (see the model's textureBox), so it is to be loaded anew.
 */
export function needsFinerTextures(textureBox: { width: number; height: number } | null | undefined, scale: number): boolean {
  if (!textureBox) return false;
  const box = modelBoxAt(scale);
  return box.width > textureBox.width + 0.5 || box.height > textureBox.height + 0.5;
}

export function computeFitFactor(): number {
  const model = stageState.model;
  if (!model) return 1;
  model.scale.set(1, 1);
  const f = Math.min(FIT_BOX.width / model.width, FIT_BOX.height / model.height);
  return Number.isFinite(f) && f > 0 ? f : 1;
}

/** Sizes the container and the renderer to the stage size of the current scale. */
export function resizeStage(): void {
  const { width, height } = stageSizeFor(appState.currentScale);
  const container = document.getElementById("character-container");
  if (container) {
    container.style.width = `${width}px`;
    container.style.height = `${height}px`;
  }
  stageState.renderer?.resize(width, height);
}

/** Centres the model horizontally and stands it on the bottom edge of the stage. */
export function layoutModel(): void {
  const model = stageState.model;
  if (!model) return;
  resizeStage();
  const scale = stageState.fitFactor * appState.currentScale;
  model.scale.set(scale, scale);
  const { width, height } = stageSizeFor(appState.currentScale);
  stageState.modelBaseX = (width - model.width) / 2;
  stageState.modelBaseY = height - model.height;
  model.x = stageState.modelBaseX;
  model.y = stageState.modelBaseY;
  model.rotation = 0;
  model.skew.set(0, 0);
}

/**
 * Shows the model at a character scale (clamped to 0.3..2, and to what the screen holds): lays it
 * out again and resizes the window to the stage.
 */
export async function applyScale(scale: number): Promise<void> {
  await followScreen();
  appState.currentScale = clampScale(scale);
  layoutModel();
  await fitWindowToStage();
}
