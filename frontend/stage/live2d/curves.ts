// motion3.json: curves made of segments (linear, cubic bezier, stepped and
// inverse stepped), evaluated at a time in seconds, and the motion's events.

export const enum SegmentKind {
  Linear = 0,
  Bezier = 1,
  Stepped = 2,
  InverseStepped = 3,
}

export type CurveTarget = "Model" | "Parameter" | "PartOpacity";

export interface Curve {
  target: CurveTarget;
  id: string;
  /** Per-curve fades in seconds; negative when the curve follows the motion. */
  fadeIn: number;
  fadeOut: number;
  /** Point times and values, flattened; segment k uses points from starts[k]. */
  times: Float64Array;
  values: Float64Array;
  kinds: Uint8Array;
  starts: Uint32Array;
}

export interface MotionEvent {
  time: number;
  value: string;
}

export interface MotionData {
  duration: number;
  loop: boolean;
  /** Fades from the file's Meta, negative when absent. */
  fadeIn: number;
  fadeOut: number;
  /** Bezier control points lie within their segment's time span: the curve is evaluated by time fraction. */
  restrictedBeziers: boolean;
  curves: Curve[];
  events: MotionEvent[];
}

function num(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

const pointsOf: Record<number, number> = { 0: 1, 1: 3, 2: 1, 3: 1 };

function parseCurve(json: Record<string, unknown>): Curve | null {
  const target = json.Target;
  if (target !== "Model" && target !== "Parameter" && target !== "PartOpacity") return null;
  if (typeof json.Id !== "string" || !Array.isArray(json.Segments)) return null;
  const s = json.Segments as number[];
  if (s.length < 2) return null;
  const times: number[] = [s[0], ];
  const values: number[] = [s[1]];
  const kinds: number[] = [];
  const starts: number[] = [];
  let i = 2;
  while (i < s.length) {
    const kind = s[i];
    const n = pointsOf[kind];
    if (n === undefined || i + 1 + 2 * n > s.length) throw new Error(`bad motion segment in curve ${json.Id}`);
    kinds.push(kind);
    starts.push(times.length - 1);
    for (let k = 0; k < n; k++) {
      times.push(s[i + 1 + 2 * k]);
      values.push(s[i + 2 + 2 * k]);
    }
    i += 1 + 2 * n;
  }
  return {
    target,
    id: json.Id,
    fadeIn: num(json.FadeInTime, -1),
    fadeOut: num(json.FadeOutTime, -1),
    times: Float64Array.from(times),
    values: Float64Array.from(values),
    kinds: Uint8Array.from(kinds),
    starts: Uint32Array.from(starts),
  };
}

export function parseMotion(json: unknown): MotionData {
  if (!json || typeof json !== "object") throw new Error("motion3.json is not an object");
  const root = json as Record<string, unknown>;
  const meta = (root.Meta ?? {}) as Record<string, unknown>;
  const curves: Curve[] = [];
  for (const c of Array.isArray(root.Curves) ? root.Curves : []) {
    const curve = c && typeof c === "object" ? parseCurve(c as Record<string, unknown>) : null;
    if (curve) curves.push(curve);
  }
  const events: MotionEvent[] = [];
  for (const e of Array.isArray(root.UserData) ? root.UserData : []) {
    if (e && typeof e.Time === "number") events.push({ time: e.Time, value: String(e.Value ?? "") });
  }
  events.sort((a, b) => a.time - b.time);
  return {
    duration: num(meta.Duration, 0),
    loop: meta.Loop === true,
    fadeIn: num(meta.FadeInTime, -1),
    fadeOut: num(meta.FadeOutTime, -1),
    restrictedBeziers: meta.AreBeziersRestricted === true,
    curves,
    events,
  };
}

function lerp(a: number, b: number, t: number): number {
  return a + (b - a) * t;
}

/** Real root in [0, 1] of the bezier's time polynomial that gives time t. */
function bezierParameterAt(t0: number, t1: number, t2: number, t3: number, t: number): number {
  // x(s) = a s^3 + b s^2 + c s + d
  const a = -t0 + 3 * t1 - 3 * t2 + t3;
  const b = 3 * t0 - 6 * t1 + 3 * t2;
  const c = -3 * t0 + 3 * t1;
  const d = t0 - t;
  const eps = 1e-9;
  const inRange = (s: number) => s >= -eps && s <= 1 + eps;
  const clamp01 = (s: number) => Math.min(1, Math.max(0, s));
  if (Math.abs(a) < eps) {
    if (Math.abs(b) < eps) return Math.abs(c) < eps ? 0 : clamp01(-d / c);
    const disc = Math.sqrt(Math.max(0, c * c - 4 * b * d));
    const r1 = (-c + disc) / (2 * b);
    return clamp01(inRange(r1) ? r1 : (-c - disc) / (2 * b));
  }
  // Depressed cubic s = y - B/3 with B = b/a.
  const B = b / a, C = c / a, D = d / a;
  const p = (3 * C - B * B) / 3;
  const q = (2 * B * B * B - 9 * B * C + 27 * D) / 27;
  const shift = -B / 3;
  const disc = (q * q) / 4 + (p * p * p) / 27;
  const roots: number[] = [];
  if (disc > eps * eps) {
    const sq = Math.sqrt(disc);
    roots.push(Math.cbrt(-q / 2 + sq) + Math.cbrt(-q / 2 - sq) + shift);
  } else if (disc >= -eps * eps) {
    const u = Math.cbrt(-q / 2);
    roots.push(2 * u + shift, -u + shift);
  } else {
    const r = Math.sqrt(-(p * p * p) / 27);
    const phi = Math.acos(Math.min(1, Math.max(-1, -q / (2 * r))));
    const m = 2 * Math.cbrt(r);
    for (let k = 0; k < 3; k++) roots.push(m * Math.cos((phi + 2 * Math.PI * k) / 3) + shift);
  }
  for (const s of roots) if (inRange(s)) return clamp01(s);
  return clamp01(roots[0]);
}

/** The curve's value at time t (seconds): the first value before the curve, the last after it. */
export function evaluateCurve(curve: Curve, t: number, restrictedBeziers: boolean): number {
  const { times, values, kinds, starts } = curve;
  if (kinds.length === 0 || t <= times[0]) return values[0];
  for (let k = 0; k < kinds.length; k++) {
    const i = starts[k];
    const kind = kinds[k];
    const last = i + (kind === SegmentKind.Bezier ? 3 : 1);
    if (t > times[last]) continue;
    switch (kind) {
      case SegmentKind.Linear: {
        const span = times[last] - times[i];
        return span <= 0 ? values[last] : lerp(values[i], values[last], (t - times[i]) / span);
      }
      case SegmentKind.Stepped:
        return t < times[last] ? values[i] : values[last];
      case SegmentKind.InverseStepped:
        return t > times[i] ? values[last] : values[i];
      default: {
        const span = times[last] - times[i];
        let s: number;
        if (restrictedBeziers) s = span <= 0 ? 1 : (t - times[i]) / span;
        else s = bezierParameterAt(times[i], times[i + 1], times[i + 2], times[i + 3], t);
        const u = 1 - s;
        return (
          u * u * u * values[i] + 3 * u * u * s * values[i + 1] + 3 * u * s * s * values[i + 2] + s * s * s * values[i + 3]
        );
      }
    }
  }
  return values[values.length - 1];
}
