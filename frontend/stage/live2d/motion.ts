// Motion playback: motions fade in and out (sine eased), single curves may
// carry their own fades, looping motions wrap, and a queue with priorities
// decides which motion may replace which.
import { evaluateCurve, type MotionData } from "./curves";
import type { ParameterStore } from "./params";

export const enum Priority {
  None = 0,
  Idle = 1,
  Normal = 2,
  Force = 3,
}

/**
 * Fade in and out, in seconds, of a motion whose settings and file give none:
 * 2 s for the idle group's motions, 0.5 s for the others (measured on the
 * models' previous display layer with such motions).
 */
export const DEFAULT_FADE = 0.5;
export const DEFAULT_IDLE_FADE = 2;

/** 0 at or before 0, 1 at or after 1, sine eased between. */
export function easeSine(x: number): number {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  return 0.5 - 0.5 * Math.cos(x * Math.PI);
}

export interface PlayOptions {
  /** Fades in seconds; negative: the file's, else `defaultFade`. */
  fadeIn?: number;
  fadeOut?: number;
  /** Fade in and out when neither the options nor the file give one (DEFAULT_FADE unless given). */
  defaultFade?: number;
  /**
   * Plays the motion round after round. Off unless asked for: a motion from a
   * group plays once and fades out at its end, whatever its file's loop flag
   * says (the idle behaviour starts the next one).
   */
  loop?: boolean;
}

/** Ids the motion's model curves act on. */
export interface MotionTargets {
  eyeBlinkIds: number[];
  lipSyncIds: number[];
}

export class PlayingMotion {
  readonly fadeIn: number;
  readonly fadeOut: number;
  readonly loop: boolean;
  started = false;
  startTime = 0;
  /** Start of the current round of a looping motion. */
  private roundStart = 0;
  endTime = -1;
  finished = false;
  private nextEvent = 0;
  /** Resolved indices of the curves (parameter or part), -1 when the model lacks the id. */
  private indices: Int32Array | null = null;

  constructor(
    readonly data: MotionData,
    readonly key: string,
    options: PlayOptions = {},
  ) {
    const pick = (given: number | undefined, file: number) =>
      given !== undefined && given >= 0 ? given : file >= 0 ? file : (options.defaultFade ?? DEFAULT_FADE);
    this.fadeIn = pick(options.fadeIn, data.fadeIn);
    this.fadeOut = pick(options.fadeOut, data.fadeOut);
    this.loop = options.loop ?? false;
  }

  /** Lets the motion fade out from `now`, unless it already ends sooner. */
  fadeOutFrom(now: number): void {
    const end = now + this.fadeOut;
    if (this.endTime < 0 || end < this.endTime) this.endTime = end;
  }

  private resolve(params: ParameterStore): Int32Array {
    if (!this.indices) {
      this.indices = Int32Array.from(this.data.curves, (c) =>
        c.target === "Parameter" ? params.indexOf(c.id) : c.target === "PartOpacity" ? 0 : -1,
      );
    }
    return this.indices;
  }

  /** Applies the motion at time `now` (seconds); returns the events it passed. */
  apply(params: ParameterStore, now: number, targets: MotionTargets, model: { opacity: number }): string[] {
    if (!this.started) {
      this.started = true;
      this.startTime = now;
      this.roundStart = now;
      if (!this.loop && this.data.duration > 0) {
        const end = now + this.data.duration;
        if (this.endTime < 0 || end < this.endTime) this.endTime = end;
      }
    }
    let t = now - this.roundStart;
    const duration = this.data.duration;
    const events: string[] = [];
    if (this.loop && duration > 0 && t >= duration) {
      this.collectEvents(duration, events);
      this.nextEvent = 0;
      const rounds = Math.floor(t / duration);
      this.roundStart += rounds * duration;
      t -= rounds * duration;
    }
    this.collectEvents(t, events);

    const fadeInWeight = this.fadeIn === 0 ? 1 : easeSine((now - this.startTime) / this.fadeIn);
    const fadeOutWeight = this.fadeOut === 0 || this.endTime < 0 ? 1 : easeSine((this.endTime - now) / this.fadeOut);
    const weight = fadeInWeight * fadeOutWeight;
    const restricted = this.data.restrictedBeziers;
    const curves = this.data.curves;
    const indices = this.resolve(params);

    let eyeBlink: number | undefined;
    let lipSync: number | undefined;
    for (const c of curves) {
      if (c.target !== "Model") continue;
      const v = evaluateCurve(c, t, restricted);
      if (c.id === "Opacity") model.opacity = v;
      else if (c.id === "EyeBlink") eyeBlink = v;
      else if (c.id === "LipSync") lipSync = v;
    }
    const touchedEye = new Set<number>();
    const touchedLip = new Set<number>();
    for (let k = 0; k < curves.length; k++) {
      const c = curves[k];
      const i = indices[k];
      if (i < 0) continue;
      if (c.target === "PartOpacity") {
        params.setSwitch(c.id, evaluateCurve(c, t, restricted));
        continue;
      }
      if (c.target !== "Parameter") continue;
      let v = evaluateCurve(c, t, restricted);
      if (eyeBlink !== undefined && targets.eyeBlinkIds.includes(i)) {
        v *= eyeBlink;
        touchedEye.add(i);
      }
      if (lipSync !== undefined && targets.lipSyncIds.includes(i)) {
        v += lipSync;
        touchedLip.add(i);
      }
      let w = weight;
      if (c.fadeIn >= 0 || c.fadeOut >= 0) {
        const fin = c.fadeIn < 0 ? fadeInWeight : c.fadeIn === 0 ? 1 : easeSine((now - this.startTime) / c.fadeIn);
        const fout =
          c.fadeOut < 0 ? fadeOutWeight : c.fadeOut === 0 || this.endTime < 0 ? 1 : easeSine((this.endTime - now) / c.fadeOut);
        w = fin * fout;
      }
      const src = params.get(i);
      params.set(i, src + (v - src) * w);
    }
    if (eyeBlink !== undefined) {
      for (const i of targets.eyeBlinkIds) {
        if (!touchedEye.has(i)) params.set(i, params.get(i) + (eyeBlink - params.get(i)) * weight);
      }
    }
    if (lipSync !== undefined) {
      for (const i of targets.lipSyncIds) {
        if (!touchedLip.has(i)) params.set(i, params.get(i) + (lipSync - params.get(i)) * weight);
      }
    }
    if (this.endTime >= 0 && now >= this.endTime) this.finished = true;
    return events;
  }

  private collectEvents(t: number, out: string[]): void {
    const events = this.data.events;
    while (this.nextEvent < events.length && events[this.nextEvent].time <= t) out.push(events[this.nextEvent++].value);
  }
}

/**
 * The motions of one model. A motion starts when its priority is above the
 * one playing (force always starts); starting one fades out the others.
 */
export class MotionQueue {
  private playing: PlayingMotion[] = [];
  private priority: number = Priority.None;
  private reserved: number = Priority.None;
  onEvent: (value: string) => void = () => {};

  get currentPriority(): number {
    return this.priority;
  }

  /** Whether a motion of this priority may start now. */
  canStart(priority: number): boolean {
    if (priority === Priority.Force) return true;
    return priority > this.priority && priority > this.reserved;
  }

  /** Holds the slot while a motion of this priority loads; false when it may not start. */
  reserve(priority: number): boolean {
    if (!this.canStart(priority)) return false;
    this.reserved = priority;
    return true;
  }

  release(priority: number): void {
    if (this.reserved === priority) this.reserved = Priority.None;
  }

  isPlaying(key?: string): boolean {
    return this.playing.some((m) => !m.finished && (key === undefined || m.key === key));
  }

  /** Starts `motion` at `priority` at time `now`; the others fade out. */
  start(motion: PlayingMotion, priority: number, now: number): boolean {
    if (this.reserved === priority) this.reserved = Priority.None;
    if (!this.canStart(priority)) return false;
    for (const m of this.playing) m.fadeOutFrom(now);
    this.playing.push(motion);
    this.priority = priority;
    return true;
  }

  stopAll(): void {
    this.playing = [];
    this.priority = Priority.None;
  }

  /** Applies every playing motion, oldest first; true when any was applied. */
  update(params: ParameterStore, now: number, targets: MotionTargets, model: { opacity: number }): boolean {
    if (this.playing.length === 0) return false;
    for (const m of this.playing) {
      for (const e of m.apply(params, now, targets, model)) this.onEvent(e);
    }
    this.playing = this.playing.filter((m) => !m.finished);
    if (this.playing.length === 0) this.priority = Priority.None;
    return true;
  }
}
