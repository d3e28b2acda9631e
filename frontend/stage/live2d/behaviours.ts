// The model's automatic behaviours: eye blinks at random intervals, a slow
// breath on the head and body angles, and a gaze that eases toward a point.
import type { ParameterStore } from "./params";

/** Blink timing in seconds. */
const BLINK_CLOSING = 0.1;
const BLINK_CLOSED = 0.05;
const BLINK_OPENING = 0.15;
const BLINK_INTERVAL = 4;

export class EyeBlink {
  private time = 0;
  private phaseStart = 0;
  private nextBlink: number;
  private phase: "open" | "closing" | "closed" | "opening" = "open";

  constructor(
    private readonly ids: number[],
    private readonly random: () => number = Math.random,
  ) {
    this.nextBlink = this.pickNext();
  }

  private pickNext(): number {
    return this.time + this.random() * (2 * BLINK_INTERVAL - 1);
  }

  /** How open the eyes are (1 open, 0 shut) after advancing dt seconds. */
  advance(dt: number): number {
    this.time += dt;
    const since = this.time - this.phaseStart;
    switch (this.phase) {
      case "open":
        if (this.time >= this.nextBlink) {
          this.phase = "closing";
          this.phaseStart = this.time;
        }
        return 1;
      case "closing":
        if (since >= BLINK_CLOSING) {
          this.phase = "closed";
          this.phaseStart = this.time;
          return 0;
        }
        return 1 - since / BLINK_CLOSING;
      case "closed":
        if (since >= BLINK_CLOSED) {
          this.phase = "opening";
          this.phaseStart = this.time;
        }
        return 0;
      default:
        if (since >= BLINK_OPENING) {
          this.phase = "open";
          this.nextBlink = this.pickNext();
          return 1;
        }
        return since / BLINK_OPENING;
    }
  }

  update(params: ParameterStore, dt: number): void {
    const v = this.advance(dt);
    for (const i of this.ids) params.set(i, v);
  }
}

/** One breathing wave: offset + peak × sin(2π t / cycle), added at a weight. */
export interface BreathWave {
  id: string;
  offset: number;
  peak: number;
  cycle: number;
  weight: number;
}

export const DEFAULT_BREATH: BreathWave[] = [
  { id: "ParamAngleX", offset: 0, peak: 15, cycle: 6.5345, weight: 0.5 },
  { id: "ParamAngleY", offset: 0, peak: 8, cycle: 3.5345, weight: 0.5 },
  { id: "ParamAngleZ", offset: 0, peak: 10, cycle: 5.5345, weight: 0.5 },
  { id: "ParamBodyAngleX", offset: 0, peak: 4, cycle: 15.5345, weight: 0.5 },
  { id: "ParamBreath", offset: 0, peak: 0.5, cycle: 3.2345, weight: 0.5 },
];

export class Breath {
  private time = 0;
  private readonly waves: Array<BreathWave & { index: number }>;

  constructor(params: ParameterStore, waves: BreathWave[] = DEFAULT_BREATH) {
    this.waves = waves.map((w) => ({ ...w, index: params.indexOf(w.id) })).filter((w) => w.index >= 0);
  }

  update(params: ParameterStore, dt: number): void {
    this.time += dt;
    const t = this.time * 2 * Math.PI;
    for (const w of this.waves) params.add(w.index, w.offset + w.peak * Math.sin(t / w.cycle), w.weight);
  }
}

/**
 * The gaze point in [-1, 1] on both axes (x right, y up), eased toward its
 * target with a limited speed and acceleration so the head turns smoothly.
 */
export class Gaze {
  x = 0;
  y = 0;
  private vx = 0;
  private vy = 0;
  private tx = 0;
  private ty = 0;

  /** Time to reach full speed, and the speed (units per second) at which a full sweep takes this long. */
  static readonly ACCEL_TIME = 0.15;
  static readonly SWEEP_TIME = 0.5;

  setTarget(x: number, y: number, instant = false): void {
    this.tx = Math.max(-1, Math.min(1, x));
    this.ty = Math.max(-1, Math.min(1, y));
    if (instant) {
      this.x = this.tx;
      this.y = this.ty;
      this.vx = this.vy = 0;
    }
  }

  advance(dt: number): void {
    const dx = this.tx - this.x;
    const dy = this.ty - this.y;
    const dist = Math.hypot(dx, dy);
    if (dist < 1e-4) {
      this.vx = this.vy = 0;
      return;
    }
    const maxSpeed = 2 / Gaze.SWEEP_TIME;
    const maxAccel = maxSpeed / Gaze.ACCEL_TIME;
    // Speed that can still stop at the target: v = sqrt(2 a d).
    const speed = Math.min(maxSpeed, Math.sqrt(2 * maxAccel * dist));
    const wantX = (dx / dist) * speed;
    const wantY = (dy / dist) * speed;
    const ax = wantX - this.vx;
    const ay = wantY - this.vy;
    const a = Math.hypot(ax, ay);
    const limit = maxAccel * dt;
    const k = a > limit ? limit / a : 1;
    this.vx += ax * k;
    this.vy += ay * k;
    const stepX = this.vx * dt;
    const stepY = this.vy * dt;
    if (Math.hypot(stepX, stepY) >= dist) {
      this.x = this.tx;
      this.y = this.ty;
      this.vx = this.vy = 0;
    } else {
      this.x += stepX;
      this.y += stepY;
    }
  }

  /** Turns head, body and eyes toward the gaze point. */
  apply(params: ParameterStore): void {
    const { x, y } = this;
    params.addById("ParamAngleX", x * 30);
    params.addById("ParamAngleY", y * 30);
    params.addById("ParamAngleZ", x * y * -30);
    params.addById("ParamBodyAngleX", x * 10);
    params.addById("ParamEyeBallX", x);
    params.addById("ParamEyeBallY", y);
  }
}
