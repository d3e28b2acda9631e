// physics3.json: each setting reads some parameters as a translation and an
// angle, swings a chain of pendulum particles under gravity and wind, and
// writes the particles' positions or angles back into parameters. The chain
// advances in fixed steps, so the result does not depend on the frame rate.
import type { ParameterStore } from "./params";

type Kind = "X" | "Y" | "Angle";

interface Range {
  min: number;
  max: number;
  def: number;
}

interface Input {
  param: number;
  weight: number;
  kind: Kind;
  reflect: boolean;
}

interface Output {
  param: number;
  particle: number;
  scale: number;
  weight: number;
  kind: Kind;
  reflect: boolean;
}

interface Particle {
  mobility: number;
  delay: number;
  acceleration: number;
  radius: number;
  x: number;
  y: number;
  lastX: number;
  lastY: number;
  vx: number;
  vy: number;
  gx: number;
  gy: number;
}

interface Setting {
  inputs: Input[];
  outputs: Output[];
  particles: Particle[];
  position: Range;
  angle: Range;
}

export const PHYSICS_STEP = 1 / 60;
const AIR_RESISTANCE = 5;
/**
 * A particle's Delay becomes its step's lag as Delay × step × 30: half the
 * Delay at a 1/60 s step. Measured on the models' previous display layer at
 * steps of 1/120, 1/60 and 1/30 s; the models' swings are tuned to it.
 */
const DELAY_PER_SECOND = 30;
/** Particles nearer the centre line than this share of the position range snap onto it. */
const MOVE_THRESHOLD = 0.001;
const MAX_STEPS_PER_UPDATE = 30;

function vec(v: unknown): { x: number; y: number } {
  const o = (v ?? {}) as { X?: unknown; Y?: unknown };
  return { x: typeof o.X === "number" ? o.X : 0, y: typeof o.Y === "number" ? o.Y : 0 };
}

function range(v: unknown): Range {
  const o = (v ?? {}) as { Minimum?: number; Maximum?: number; Default?: number };
  return { min: o.Minimum ?? 0, max: o.Maximum ?? 0, def: o.Default ?? 0 };
}

function kindOf(v: unknown): Kind {
  return v === "Y" ? "Y" : v === "Angle" ? "Angle" : "X";
}

/** Signed angle that turns direction a into direction b, in (-pi, pi]. */
function turn(ax: number, ay: number, bx: number, by: number): number {
  let r = Math.atan2(by, bx) - Math.atan2(ay, ax);
  while (r < -Math.PI) r += 2 * Math.PI;
  while (r > Math.PI) r -= 2 * Math.PI;
  return r;
}

/**
 * Maps a parameter value onto a normalised range: the middle of the
 * parameter's range goes to the range's default, each half to its side.
 */
export function normalise(value: number, pMin: number, pMax: number, n: Range, reflect: boolean): number {
  const lo = Math.min(pMin, pMax);
  const hi = Math.max(pMin, pMax);
  const v = Math.min(hi, Math.max(lo, value));
  const nLo = Math.min(n.min, n.max);
  const nHi = Math.max(n.min, n.max);
  const mid = lo + (hi - lo) / 2;
  const d = v - mid;
  let result = n.def;
  if (d > 0 && hi !== mid) result = d * ((nHi - n.def) / (hi - mid)) + n.def;
  else if (d < 0 && lo !== mid) result = d * ((nLo - n.def) / (lo - mid)) + n.def;
  return reflect ? result : -result;
}

export class Physics {
  private readonly settings: Setting[] = [];
  private readonly gravity: { x: number; y: number };
  private readonly wind: { x: number; y: number };
  private pending = 0;

  constructor(
    json: unknown,
    private readonly params: ParameterStore,
  ) {
    const root = (json ?? {}) as Record<string, unknown>;
    const meta = (root.Meta ?? {}) as Record<string, unknown>;
    const forces = (meta.EffectiveForces ?? {}) as Record<string, unknown>;
    this.gravity = forces.Gravity ? vec(forces.Gravity) : { x: 0, y: -1 };
    this.wind = vec(forces.Wind);
    for (const s of Array.isArray(root.PhysicsSettings) ? root.PhysicsSettings : []) {
      const idOf = (o: unknown) => params.indexOf(String(((o ?? {}) as { Id?: unknown }).Id ?? ""));
      const inputs: Input[] = (s.Input ?? []).map((i: Record<string, unknown>) => ({
        param: idOf(i.Source),
        weight: (Number(i.Weight) || 0) / 100,
        kind: kindOf(i.Type),
        reflect: i.Reflect === true,
      }));
      const outputs: Output[] = (s.Output ?? []).map((o: Record<string, unknown>) => ({
        param: idOf(o.Destination),
        particle: Number(o.VertexIndex) || 0,
        scale: Number(o.Scale) || 0,
        weight: (Number(o.Weight) || 0) / 100,
        kind: kindOf(o.Type),
        reflect: o.Reflect === true,
      }));
      const particles: Particle[] = [];
      let y = 0;
      (s.Vertices ?? []).forEach((v: Record<string, unknown>, k: number) => {
        const radius = Number(v.Radius) || 0;
        if (k > 0) y += radius;
        particles.push({
          mobility: Number(v.Mobility) || 0,
          delay: Number(v.Delay) || 0,
          acceleration: Number(v.Acceleration) || 0,
          radius,
          x: 0,
          y,
          lastX: 0,
          lastY: y,
          vx: 0,
          vy: 0,
          gx: 0,
          gy: 1,
        });
      });
      const norm = (s.Normalization ?? {}) as Record<string, unknown>;
      this.settings.push({ inputs, outputs, particles, position: range(norm.Position), angle: range(norm.Angle) });
    }
  }

  /** Advances by dt seconds in whole fixed steps and writes the outputs. */
  update(dt: number): void {
    this.pending += dt;
    let steps = Math.floor(this.pending / PHYSICS_STEP + 1e-6);
    this.pending = Math.max(0, this.pending - steps * PHYSICS_STEP);
    steps = Math.min(steps, MAX_STEPS_PER_UPDATE);
    for (const s of this.settings) {
      for (let k = 0; k < steps; k++) this.step(s, PHYSICS_STEP);
      this.write(s);
    }
  }

  private step(s: Setting, dt: number): void {
    const p = this.params;
    let tx = 0;
    let ty = 0;
    let angle = 0;
    for (const input of s.inputs) {
      if (input.param < 0) continue;
      const i = input.param;
      const r = input.kind === "Angle" ? s.angle : s.position;
      const v = normalise(p.get(i), p.minimums[i], p.maximums[i], r, input.reflect) * input.weight;
      if (input.kind === "X") tx += v;
      else if (input.kind === "Y") ty += v;
      else angle += v;
    }
    const rad = (-angle * Math.PI) / 180;
    // Turned by the input angle. The second line reads the already turned x,
    // as the models' physics were tuned with.
    const rx = tx * Math.cos(rad) - ty * Math.sin(rad);
    const ry = rx * Math.sin(rad) + ty * Math.cos(rad);
    this.swing(s.particles, rx, ry, (angle * Math.PI) / 180, dt, MOVE_THRESHOLD * s.position.max);
  }

  private swing(chain: Particle[], x: number, y: number, angle: number, dt: number, threshold: number): void {
    if (chain.length === 0) return;
    chain[0].x = x;
    chain[0].y = y;
    // Gravity, turned by the input angle, in the chain's frame (y grows downward).
    let gx = -this.gravity.x * Math.cos(angle) - this.gravity.y * Math.sin(angle);
    let gy = this.gravity.x * Math.sin(angle) - this.gravity.y * Math.cos(angle);
    const gl = Math.hypot(gx, gy);
    if (gl > 0) {
      gx /= gl;
      gy /= gl;
    }
    for (let k = 1; k < chain.length; k++) {
      const c = chain[k];
      const prev = chain[k - 1];
      const fx = gx * c.acceleration + this.wind.x;
      const fy = gy * c.acceleration + this.wind.y;
      c.lastX = c.x;
      c.lastY = c.y;
      const delay = c.delay * dt * DELAY_PER_SECOND;
      let dx = c.x - prev.x;
      let dy = c.y - prev.y;
      const r = turn(c.gx, c.gy, gx, gy) / AIR_RESISTANCE;
      // The same turn, again reading the turned x for y.
      dx = Math.cos(r) * dx - dy * Math.sin(r);
      dy = Math.sin(r) * dx + dy * Math.cos(r);
      let px = prev.x + dx + c.vx * delay + fx * delay * delay;
      let py = prev.y + dy + c.vy * delay + fy * delay * delay;
      const nx = px - prev.x;
      const ny = py - prev.y;
      const len = Math.hypot(nx, ny);
      if (len > 0) {
        px = prev.x + (nx / len) * c.radius;
        py = prev.y + (ny / len) * c.radius;
      }
      if (Math.abs(px) < threshold) px = 0;
      c.x = px;
      c.y = py;
      if (delay !== 0) {
        c.vx = ((c.x - c.lastX) / delay) * c.mobility;
        c.vy = ((c.y - c.lastY) / delay) * c.mobility;
      }
      c.gx = gx;
      c.gy = gy;
    }
  }

  private write(s: Setting): void {
    const p = this.params;
    const chain = s.particles;
    for (const o of s.outputs) {
      const i = o.param;
      if (i < 0 || o.particle < 1 || o.particle >= chain.length) continue;
      const a = chain[o.particle];
      const b = chain[o.particle - 1];
      const dx = a.x - b.x;
      const dy = a.y - b.y;
      let v: number;
      if (o.kind === "X") v = dx;
      else if (o.kind === "Y") v = dy;
      else {
        let px = 0;
        let py = 1;
        if (o.particle >= 2) {
          px = b.x - chain[o.particle - 2].x;
          py = b.y - chain[o.particle - 2].y;
        } else {
          px = -this.gravity.x;
          py = -this.gravity.y;
        }
        v = turn(px, py, dx, dy);
      }
      if (o.reflect) v = -v;
      v *= o.scale;
      v = Math.min(p.maximums[i], Math.max(p.minimums[i], v));
      if (o.weight >= 1) p.set(i, v);
      else p.set(i, p.get(i) * (1 - o.weight) + v * o.weight);
    }
  }
}
