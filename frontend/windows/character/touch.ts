// Pointer handling of the character: a press moved 6 px or more drags the
// window; a click plays a touch reaction chosen by the region of the stage
// that was clicked; a double click or a click on the bubble opens the chat.
import { appState, markUserActivity } from "../../core/app-state";
import { currentMotionProfile } from "../../core/catalog";
import { random } from "../../core/clock";
import { outerPosition, scaleFactor, setWindowPosition } from "../../core/shell-client";
import { openChat } from "./open-windows";
import { playFirstMotion, lookAt, nod, setMouthOpen } from "./behaviour";
import { ownTapGroupsAt } from "./model-groups";
import { showReactionBubble } from "./bubble";
import { frameRate } from "../../stage/frame-rate";
import { stageSize } from "../../stage/stage-state";

export type TouchRegion = "face" | "chest" | "arms" | "belly" | "legs";

export const reactionLines = {
  gentle: ["我在呢。", "怎么啦？", "嗯，我听到了。", "有事找我吗？", "我在旁边陪着你。"],
  cheerful: ["嘿嘿，你点到我啦。", "我有在认真看你哦。", "今天也想陪你一下。", "诶嘿，我在这儿。", "要不要和我说一句话？"],
  shy: ["欸？", "突然点我呀。", "唔，被发现了。", "嗯？怎么啦？", "我还以为你在忙呢。"],
  calm: ["我会在这儿待着的。", "慢慢来也没关系。", "如果你想说话，我在。", "先陪你一下。", "我没有走开哦。"],
} as const;

const regionLines: Record<TouchRegion, readonly string[]> = {
  face: reactionLines.gentle,
  arms: reactionLines.cheerful,
  chest: reactionLines.shy,
  belly: reactionLines.shy,
  legs: reactionLines.calm,
};

interface RegionAction {
  pulse: { value: number; ms: number } | null;
  glance: { x: number; y: number; holdMs: number };
}

export const regionActions: Record<TouchRegion, RegionAction> = {
  face: { pulse: { value: 0.35, ms: 260 }, glance: { x: 0.44, y: 0.2, holdMs: 1600 } },
  chest: { pulse: null, glance: { x: 0.5, y: 0.34, holdMs: 1400 } },
  arms: { pulse: null, glance: { x: 0.56, y: 0.36, holdMs: 1200 } },
  belly: { pulse: { value: 0.55, ms: 320 }, glance: { x: 0.5, y: 0.48, holdMs: 1400 } },
  legs: { pulse: null, glance: { x: 0.5, y: 0.62, holdMs: 1000 } },
};

export const DRAG_THRESHOLD_PX = 6;
export const CLICK_DELAY_MS = 220;
export const LINE_DELAY_MS = 180;
/** Full frame rate from a touch until its reaction has played. */
const TOUCH_BOOST_MS = 3000;

/** The region of a point given as stage pixels of a stage of the given size. */
export function touchRegionAt(x: number, y: number, width: number, height: number): TouchRegion {
  const nx = x / width;
  const ny = y / height;
  if (ny < 0.24 && nx >= 0.28 && nx <= 0.72) return "face";
  if (ny >= 0.24 && ny < 0.44 && nx >= 0.34 && nx <= 0.66) return "chest";
  if (ny >= 0.24 && ny < 0.68 && (nx < 0.28 || nx > 0.72)) return "arms";
  if (ny >= 0.44 && ny < 0.64 && nx >= 0.34 && nx <= 0.66) return "belly";
  return "legs";
}

let lastReactionLine = "";

/** A line other than the one shown last (all lines when none is left). */
export function pickReactionLine(lines: readonly string[]): string {
  const others = lines.filter((line) => line !== lastReactionLine);
  const candidates = others.length > 0 ? others : lines;
  const line = candidates[Math.floor(random() * candidates.length)] as string;
  lastReactionLine = line;
  return line;
}

export function reactionLineFor(region: TouchRegion): string {
  return pickReactionLine(regionLines[region]);
}

/**
 * The character's answer to a touch in a region. A model of the user's own plays
 * the tap group of the hit area touched (`ownTapGroups`, from its model3.json);
 * when it has none, a gentle nod answers instead.
 */
export async function runRegionAction(region: TouchRegion, ownTapGroups: string[] | null = null): Promise<void> {
  const key = appState.currentModelKey;
  console.log(`ACTION: region-${region} for ${key}`);
  const action = regionActions[region];
  if (ownTapGroups !== null) {
    if (await playFirstMotion(ownTapGroups)) console.log("ACTION: tap-motion");
    else nod();
  } else if (currentMotionProfile().touchMotion) {
    await playFirstMotion([""]);
    if (action.pulse) {
      const pulse = action.pulse;
      setMouthOpen(pulse.value);
      setTimeout(() => setMouthOpen(0), pulse.ms);
    }
  }
  const { width, height } = stageSize();
  lookAt(action.glance.x * width, action.glance.y * height, action.glance.holdMs);
}

export async function playTouchReaction(region: TouchRegion, ownTapGroups: string[] | null = null): Promise<void> {
  const line = reactionLineFor(region);
  frameRate.boost(TOUCH_BOOST_MS);
  const shown = new Promise<void>((resolve) =>
    setTimeout(() => {
      showReactionBubble(line);
      resolve();
    }, LINE_DELAY_MS),
  );
  await runRegionAction(region, ownTapGroups);
  await shown;
}

interface PressState {
  pressed: boolean;
  moved: boolean;
  screenX: number;
  screenY: number;
  offsetX: number;
  offsetY: number;
  windowPosition: { x: number; y: number } | null;
  pixelRatio: number;
}

const press: PressState = {
  pressed: false,
  moved: false,
  screenX: 0,
  screenY: 0,
  offsetX: 0,
  offsetY: 0,
  windowPosition: null,
  pixelRatio: 1,
};
let clickTimer: ReturnType<typeof setTimeout> | undefined;

function cancelClickTimer(): void {
  if (clickTimer !== undefined) clearTimeout(clickTimer);
  clickTimer = undefined;
}

/** Where the window goes for a pointer displacement in screen (logical) pixels. */
export function dragTarget(
  start: { x: number; y: number },
  dx: number,
  dy: number,
  pixelRatio: number,
): { x: number; y: number } {
  return { x: Math.round(start.x + dx * pixelRatio), y: Math.round(start.y + dy * pixelRatio) };
}

export function setupHitArea(): void {
  const hitArea = document.getElementById("character-hit-area");
  if (!hitArea) return;

  const onMove = (event: PointerEvent) => {
    if (!press.pressed) return;
    const dx = event.screenX - press.screenX;
    const dy = event.screenY - press.screenY;
    if (!press.moved && Math.hypot(dx, dy) < DRAG_THRESHOLD_PX) return;
    press.moved = true;
    const start = press.windowPosition;
    if (!start) return;
    const target = dragTarget(start, dx, dy, press.pixelRatio);
    setWindowPosition(target.x, target.y).catch((error: unknown) => console.debug("Window drag move failed.", error));
  };
  const onUp = () => {
    press.pressed = false;
    window.removeEventListener("pointermove", onMove);
    window.removeEventListener("pointerup", onUp);
    frameRate.hold("drag", false);
  };

  hitArea.addEventListener("pointerdown", (event: PointerEvent) => {
    if (event.button !== 0) return;
    const rect = hitArea.getBoundingClientRect();
    press.pressed = true;
    press.moved = false;
    press.screenX = event.screenX;
    press.screenY = event.screenY;
    press.offsetX = event.clientX - rect.left;
    press.offsetY = event.clientY - rect.top;
    press.windowPosition = null;
    frameRate.hold("drag", true);
    // The window position is physical pixels; pointer screen points are logical.
    scaleFactor()
      .then((factor) => {
        press.pixelRatio = typeof factor === "number" && factor > 0 ? factor : 1;
      })
      .catch(() => undefined);
    outerPosition()
      .then((position) => {
        if (press.pressed) press.windowPosition = position;
      })
      .catch((error: unknown) => console.debug("Window position request failed.", error));
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
  });

  hitArea.addEventListener("click", () => {
    if (press.moved) return;
    markUserActivity();
    cancelClickTimer();
    const width = hitArea.clientWidth || 1;
    const height = hitArea.clientHeight || 1;
    const region = touchRegionAt(press.offsetX, press.offsetY, width, height);
    const ownTapGroups = ownTapGroupsAt(press.offsetX, press.offsetY);
    clickTimer = setTimeout(() => {
      clickTimer = undefined;
      console.log(`🎯 点击区域: ${region}`);
      void playTouchReaction(region, ownTapGroups);
    }, CLICK_DELAY_MS);
  });

  hitArea.addEventListener("dblclick", () => {
    cancelClickTimer();
    markUserActivity();
    void openChat();
  });

  document.getElementById("reaction-bubble")?.addEventListener("click", () => {
    markUserActivity();
    void openChat();
  });
}

/** Test hook: forgets the last reaction line. */
export function resetReactionMemory(): void {
  lastReactionLine = "";
}
