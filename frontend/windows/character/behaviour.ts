// The character's behaviour: glances, motions and expressions, the idle loop,
// the mouth's openness, nods and sways of the whole model. The runtime
// animates the model by itself; the timers here run only while they have work
// (tweens on the stage's ticks, idle every 4.5 to 14 s). Speaking is speech-player.ts's.
import { currentIdleGroups } from "./model-groups";
import { random } from "../../core/clock";
import { currentMotionProfile } from "../../core/catalog";
import { isSleepTime, setCompanionState, talkDurationMs } from "../../core/companion-state";
import { DEFAULT_MODEL_KEY } from "../../core/defaults";
import { frameRate } from "../../stage/frame-rate";
import { layoutModel } from "../../stage/layout";
import { lipSyncIds } from "../../stage/live2d-runtime";
import { onStageTick, stageSize, stageState } from "../../stage/stage-state";

export const live2dDebugState = {
  currentCharacter: DEFAULT_MODEL_KEY,
  idleActive: false,
  talkingActive: false,
  /** The feeling the character showed last (a name of `FEELINGS`), "" before the first. */
  lastEmotion: "" as string,
  /** A reply is being spoken. */
  speaking: false,
  /** The mouth's openness from the lip sync, 0 to 1. */
  mouthOpen: 0,
  /** From a reply's first sentence being complete to its voice starting, in ms (null before the first voice). */
  lastSpeechLatencyMs: null as number | null,
  hiyoriActions: { nod: "点头", shake: "摇头", chinRest: "托腮", wave: "摆手", reject: "抗议", crouch: "蹲下" },
};

/** How long a glance's easing takes to settle, for the frame-rate raise. */
const GAZE_SETTLE_MS = 1000;
/** A motion started on purpose (greeting, touch, talking) keeps the full frame rate this long. */
const MOTION_BOOST_MS = 3000;

const timers = {
  idle: undefined as ReturnType<typeof setTimeout> | undefined,
  /** The running tween's removal from the stage's ticks. */
  tween: undefined as (() => void) | undefined,
};

/**
 * Set while a sway has moved the model off its layout. A sway cut short by
 * another tween (a nod) skips its own end step, so whichever tween ends next
 * puts the model back.
 */
let layoutDisturbed = false;

function restoreLayoutIfDisturbed(): void {
  if (!layoutDisturbed) return;
  layoutDisturbed = false;
  layoutModel();
}

export function stageHasModel(): boolean {
  return stageState.model !== null;
}

export { stageSize };


/**
 * One tween per window: a new one stops the running one without its end step.
 * It steps on the stage's ticks, so a parameter it sets is there for every
 * update of the model while it runs.
 */
export function tween(durationMs: number, onProgress: (p: number) => void, onDone?: () => void): void {
  stopTween();
  const started = performance.now();
  frameRate.hold("tween", true);
  timers.tween = onStageTick((now) => {
    const p = durationMs > 0 ? Math.min(1, Math.max(0, now - started) / durationMs) : 1;
    onProgress(p);
    if (p >= 1) {
      stopTween();
      onDone?.();
      restoreLayoutIfDisturbed();
    }
  });
}

function stopTween(): void {
  timers.tween?.();
  timers.tween = undefined;
  frameRate.hold("tween", false);
}

export function setModelParameter(id: string | undefined, value: number, weight = 1): void {
  const model = stageState.model;
  if (!id || !model) return;
  model.internalModel.coreModel.setParameterValueById(id, value, weight);
}

export function setMouthOpen(value: number): void {
  live2dDebugState.mouthOpen = value;
  const model = stageState.model;
  if (!model) return;
  for (const id of lipSyncIds(model)) setModelParameter(id, value, 1);
}

/** Glances at a stage point and back to (W/2, 0.35 H) after `holdMs`; returns are never cancelled. */
export function lookAt(x: number, y: number, holdMs = 1400): void {
  glance(x, y, holdMs, true);
}

// The idle loop's own glances and motions run at the resting frame rate; everything
// else that moves the character on purpose raises it while it plays.
function glance(x: number, y: number, holdMs: number, raise: boolean): void {
  const model = stageState.model;
  if (!model) return;
  if (raise) frameRate.boost(holdMs + 2 * GAZE_SETTLE_MS);
  model.focus(x, y, false);
  setTimeout(() => {
    const current = stageState.model;
    if (!current) return;
    const { width, height } = stageSize();
    if (raise) frameRate.boost(GAZE_SETTLE_MS);
    current.focus(width / 2, 0.35 * height, false);
  }, holdMs);
}

export function playRandomMotion(groups: readonly string[]): Promise<boolean> {
  return randomMotion(groups, true);
}

async function randomMotion(groups: readonly string[], raise: boolean): Promise<boolean> {
  const model = stageState.model;
  if (!model || groups.length === 0) return false;
  const group = groups[Math.floor(random() * groups.length)] as string;
  try {
    const started = await model.motion(group);
    if (started && raise) frameRate.boost(MOTION_BOOST_MS);
    return started;
  } catch (error) {
    console.debug("Motion playback failed.", error);
    return false;
  }
}

export async function playFirstMotion(groups: readonly string[]): Promise<boolean> {
  const model = stageState.model;
  if (!model || groups.length === 0) return false;
  for (const group of groups) {
    try {
      if (await model.motion(group)) {
        frameRate.boost(MOTION_BOOST_MS);
        return true;
      }
    } catch {
      // the next group is tried
    }
  }
  return false;
}

export async function playRandomExpression(): Promise<boolean> {
  const model = stageState.model;
  if (!model || !currentMotionProfile().supportsRandomExpression) return false;
  try {
    return await model.expression();
  } catch (error) {
    console.debug("Expression playback failed.", error);
    return false;
  }
}

/** One step of the idle loop: 45% idle motion, 30% glance, 25% expression. */
export async function idleTick(): Promise<void> {
  if (!stageState.model || live2dDebugState.talkingActive) return;
  const r = random();
  if (r < 0.45) {
    await randomMotion(currentIdleGroups(), false);
  } else if (r < 0.75) {
    const { width, height } = stageSize();
    glance(width * (0.4 + 0.2 * random()), height * (0.24 + 0.1 * random()), 1400, false);
  } else {
    await playRandomExpression();
  }
}

export function idleDelayMs(sleeping: boolean, r: number): number {
  return sleeping ? 8500 + r * 5500 : 4500 + r * 4500;
}

export function startIdleLoop(): void {
  if (!stageState.model) return;
  live2dDebugState.idleActive = true;
  if (timers.idle !== undefined) clearTimeout(timers.idle);
  const delay = idleDelayMs(isSleepTime(new Date()), random());
  timers.idle = setTimeout(async () => {
    timers.idle = undefined;
    await idleTick();
    startIdleLoop();
  }, delay);
}

export function nod(): void {
  const model = stageState.model;
  if (!model) return;
  console.log("ACTION: nod");
  const angleY = model.internalModel.idParamAngleY ?? "ParamAngleY";
  const bodyX = model.internalModel.idParamBodyAngleX ?? "ParamBodyAngleX";
  tween(
    760,
    (p) => {
      const s = Math.sin(p * Math.PI);
      setModelParameter(angleY, -30 * s);
      setModelParameter(bodyX, 12 * s);
    },
    () => {
      setModelParameter(angleY, 0);
      setModelParameter(bodyX, 0);
    },
  );
}

export function sway(rotation: number, offsetX: number, durationMs = 520): void {
  if (!stageState.model) return;
  tween(
    durationMs,
    (p) => {
      const model = stageState.model;
      if (!model) return;
      const s = Math.sin(p * Math.PI);
      layoutDisturbed = true;
      model.rotation = rotation * s;
      model.x = stageState.modelBaseX + offsetX * s;
    },
    () => {
      layoutDisturbed = false;
      layoutModel();
    },
  );
}

export async function playTapGreeting(): Promise<void> {
  const profile = currentMotionProfile();
  await playRandomMotion(profile.tapGroups.length > 0 ? profile.tapGroups : profile.greetGroups);
  if (stageState.renderer) {
    const { width, height } = stageSize();
    lookAt(0.5 * width, 0.28 * height, 1200);
  }
}

/** Stops the idle loop and the tween; the state is left as it is. */
export function stopAnimations(): void {
  if (timers.idle !== undefined) clearTimeout(timers.idle);
  timers.idle = undefined;
  stopTween();
  restoreLayoutIfDisturbed();
  live2dDebugState.idleActive = false;
}
