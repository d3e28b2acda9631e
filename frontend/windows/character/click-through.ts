// Click-through: while the setting is on, the character window takes clicks only on the character
// and on what it shows (bubble, menu, first-run card, banner); clicks elsewhere reach the window
// below. The shape is a coarse silhouette (the boxes of the model's visible drawables plus those elements), worked
// out a few times a second and sent to the shell only when it changed, so a resting character
// costs one bounds query per tick.
import { configRecord, onConfigReloaded } from "../../core/config";
import { setCharacterInputShape, type ShapeRect } from "../../core/desktop";
import { getCurrentModelSilhouette } from "../../stage/stage";
import { stageSize } from "../../stage/stage-state";

export const SHAPE_INTERVAL_MS = 250;
/** Rectangles grow outwards to this grid, so breathing and blinking do not resend the shape. */
export const SHAPE_GRID_PX = 8;
/** Elements that take clicks whenever they are shown. */
export const CLICKABLE_SELECTORS = [
  "#reaction-bubble",
  "#context-menu",
  "#first-run-panel",
  "#bootstrap-error-banner",
];

export interface ShapeInput {
  /** The model's silhouette in stage pixels (empty without a model). */
  model: ShapeRect[];
  /** Where the stage's canvas lies in the window (CSS pixels), and the stage's own size. */
  canvas: ShapeRect | null;
  stage: { width: number; height: number };
  /** Shown elements that take clicks, in window CSS pixels. */
  elements: ShapeRect[];
  window: { width: number; height: number };
}

function snapped(r: ShapeRect, bounds: { width: number; height: number }): ShapeRect | null {
  const g = SHAPE_GRID_PX;
  const x0 = Math.max(0, Math.floor(r.x / g) * g);
  const y0 = Math.max(0, Math.floor(r.y / g) * g);
  const x1 = Math.min(bounds.width, Math.ceil((r.x + r.width) / g) * g);
  const y1 = Math.min(bounds.height, Math.ceil((r.y + r.height) / g) * g);
  return x1 > x0 && y1 > y0 ? { x: x0, y: y0, width: x1 - x0, height: y1 - y0 } : null;
}

/** The rectangles of the window that take clicks. */
export function shapeRects(input: ShapeInput): ShapeRect[] {
  const found: ShapeRect[] = [];
  const canvas = input.canvas;
  if (canvas && input.stage.width > 0 && input.stage.height > 0) {
    const sx = canvas.width / input.stage.width;
    const sy = canvas.height / input.stage.height;
    for (const m of input.model) {
      found.push({ x: canvas.x + m.x * sx, y: canvas.y + m.y * sy, width: m.width * sx, height: m.height * sy });
    }
  }
  found.push(...input.elements);
  return found
    .filter((r) => [r.x, r.y, r.width, r.height].every(Number.isFinite))
    .map((r) => snapped(r, input.window))
    .filter((r): r is ShapeRect => r !== null);
}

function shown(element: Element): ShapeRect | null {
  const style = getComputedStyle(element);
  if (style.display === "none" || style.visibility === "hidden" || style.pointerEvents === "none") return null;
  const r = element.getBoundingClientRect();
  return r.width > 0 && r.height > 0 ? { x: r.left, y: r.top, width: r.width, height: r.height } : null;
}

/** The shape input of this document now. */
export function currentShapeInput(): ShapeInput {
  const canvas = document.querySelector("#character-canvas canvas") ?? document.getElementById("character-canvas");
  const c = canvas?.getBoundingClientRect();
  return {
    model: getCurrentModelSilhouette(SHAPE_GRID_PX * 2),
    canvas: c ? { x: c.left, y: c.top, width: c.width, height: c.height } : null,
    stage: stageSize(),
    elements: CLICKABLE_SELECTORS.flatMap((s) => {
      const e = document.querySelector(s);
      const r = e ? shown(e) : null;
      return r ? [r] : [];
    }),
    window: { width: window.innerWidth, height: window.innerHeight },
  };
}

export interface ClickThroughDeps {
  enabled: () => boolean;
  onSettingChanged: (fn: () => void) => void;
  input: () => ShapeInput;
  send: (rects: ShapeRect[]) => Promise<unknown>;
}

const defaultDeps: ClickThroughDeps = {
  enabled: () => configRecord().click_through === true,
  onSettingChanged: (fn) => {
    onConfigReloaded(fn);
  },
  input: currentShapeInput,
  send: setCharacterInputShape,
};

/** After the shell refused a shape, it is asked again this much later. */
export const SHAPE_RETRY_MS = 2_000;

let running: { timer: ReturnType<typeof setInterval>; tick: () => void } | null = null;

/**
 * Follows the setting for the life of the window: a tick a few times a second reads the record's
 * setting (whichever way it was loaded or reloaded) and the shape, and sends what changed. A shape
 * the shell refused counts as not sent, so it is sent again a little later. One follower per
 * window: a second call updates at once and keeps the running one. Answers a function that
 * updates at once.
 */
export function startClickThrough(deps: ClickThroughDeps = defaultDeps): () => void {
  if (running) {
    running.tick();
    return running.tick;
  }
  let sent: string | null = "[]"; // the shell's own start: the whole window takes clicks
  let retryAt = 0;
  const send = (rects: ShapeRect[]) => {
    const key = JSON.stringify(rects);
    if (key === sent || Date.now() < retryAt) return;
    sent = key;
    deps.send(rects).catch((error: unknown) => {
      console.warn("Failed to set the click-through shape.", error);
      if (sent === key) {
        sent = null; // what the shell holds is not known: send the next shape whatever it is
        retryAt = Date.now() + SHAPE_RETRY_MS;
      }
    });
  };
  // An empty silhouette (nothing drawn yet) would mean the whole window to the shell: fine.
  const tick = () => send(deps.enabled() ? shapeRects(deps.input()) : []);
  running = { timer: setInterval(tick, SHAPE_INTERVAL_MS), tick };
  deps.onSettingChanged(tick);
  tick();
  return tick;
}

/** Stops following the setting (tests; a window follows it for its life). */
export function stopClickThrough(): void {
  if (running) clearInterval(running.timer);
  running = null;
}
