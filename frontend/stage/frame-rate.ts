// How often the stage updates and draws. The model is updated on every tick of
// the stage's ticker, which is cheap, and drawn, which is what costs (a frame of
// a packaged model costs tens of milliseconds of CPU where WebGL is drawn in
// software), only as often as the picture needs:
// - at full rate while something changes the picture quickly on purpose or
//   fast: talking, a touch or a drag, a motion it starts, a swing of the arms;
// - at a lively rate while the model moves at a moderate speed on its own: a
//   blink, the eyes' glances, the idle motions' gentler parts, physics coming
//   to rest: every frame that moves is drawn, in steps the eye takes as smooth;
// - at a low rate while nothing but slow movement (breathing, a slow idle
//   sway) changes it: just often enough that nothing jumps more than a few
//   pixels from one drawn frame to the next.
// A renderer that repaints only what changed (the software painter) holds back
// movement smaller than a step: DRAW_STEP_PX while the rate is full, so that a
// blink's frames cost the eyes and not the slow sway around them, and at rest
// REST_HOLD_PX, so that a breath's sub-pixel drift does not redraw the body;
// whatever comes to rest is drawn exactly where it is.
// How fast the picture changes is measured on the model itself: after every
// update the fastest vertex's speed in stage pixels per second is reported,
// so a blink or the swing of a sleeve raises the rate on the tick on which it
// starts. Purposeful
// actions (talking, touches, glances) raise it on their own as well. Nothing
// is updated or drawn while the window is hidden. The deadlines are checked on
// the ticks themselves, so no timer is involved.

/** Ticks and draws per second while the picture changes quickly. */
export const ACTIVE_FPS = 60;
/** Ticks and draws per second while the model moves at a moderate speed on its own. */
export const LIVELY_FPS = 30;
/** At the lively rate, the farthest (stage pixels) anything may move between two drawn frames. */
export const LIVELY_STEP_PX = 20;
/** Ticks per second at rest: how soon a fast change is noticed. */
export const REST_TICK_FPS = 20;
/** Draws per second at rest when nothing moves at all. */
export const REST_DRAW_FPS = 4;
/** At rest, the farthest (stage pixels) anything may move between two drawn frames. */
export const REST_STEP_PX = 4;
/** Movement faster than the rest ticks can follow in steps of REST_STEP_PX needs the full rate. */
export const FAST_PX_PER_S = REST_STEP_PX * REST_TICK_FPS;
/** Movement faster than the lively rate can follow in steps of LIVELY_STEP_PX needs the full rate. */
export const LIVELY_PX_PER_S = LIVELY_STEP_PX * LIVELY_FPS;
/** At full rate: how far (document pixels) a drawable may move before it is drawn anew. */
export const DRAW_STEP_PX = 2;
/** At rest: movement this small (document pixels) is not seen; it waits for a later frame. */
export const REST_HOLD_PX = 1;
/** How long the full rate outlasts the last fast movement (the tail of a blink, physics coming to rest). */
export const SETTLE_MS = 150;
/** How long a rest draw rate is kept before it may fall to a slower one. */
const PACE_HOLD_MS = 500;

export interface FrameTarget {
  /** Caps the ticks per second (model updates and the chance to draw). */
  setMaxFps(fps: number): void;
  setRunning(running: boolean): void;
}

export class FrameRateGovernor {
  private boostUntil = 0;
  private livelyUntil = 0;
  private holds = new Set<string>();
  private appliedFps = 0;
  private target: FrameTarget | null = null;
  private hidden = false;
  private lastDraw = -Infinity;
  private pace = REST_DRAW_FPS;
  private paceUntil = 0;

  constructor(private readonly clock: () => number = () => performance.now()) {}

  attach(target: FrameTarget): void {
    this.target = target;
    this.appliedFps = 0;
    this.apply();
    target.setRunning(!this.hidden);
  }

  /** Full rate for at least the next `ms` milliseconds. */
  boost(ms: number): void {
    this.boostUntil = Math.max(this.boostUntil, this.clock() + ms);
    this.apply();
  }

  /** Full rate while the named hold is set (talking, dragging, a tween). */
  hold(name: string, on: boolean): void {
    if (on) this.holds.add(name);
    else this.holds.delete(name);
    this.apply();
  }

  /** The fastest movement of the model in its last update, in stage pixels per second. */
  observeSpeed(pxPerSecond: number): void {
    const now = this.clock();
    if (pxPerSecond > LIVELY_PX_PER_S) {
      this.boost(SETTLE_MS);
      return;
    }
    if (pxPerSecond > FAST_PX_PER_S) {
      this.livelyUntil = Math.max(this.livelyUntil, now + SETTLE_MS);
      this.apply();
      return;
    }
    const wanted = Math.max(REST_DRAW_FPS, pxPerSecond / REST_STEP_PX);
    if (wanted >= this.pace || now >= this.paceUntil) {
      if (wanted >= this.pace) this.paceUntil = now + PACE_HOLD_MS;
      this.pace = wanted;
    }
  }

  /** Draws per second at rest, as the last movements ask. */
  restDrawFps(): number {
    return this.pace;
  }

  /** How far a drawable may move before the frame about to be drawn shows it anew. */
  drawStep(): number {
    return this.active() ? DRAW_STEP_PX : REST_HOLD_PX;
  }

  /** Stops updating and drawing while the window is hidden. */
  setHidden(hidden: boolean): void {
    this.hidden = hidden;
    this.target?.setRunning(!hidden);
  }

  /** Called on every tick after the model's update: whether this tick draws. */
  shouldDraw(now: number = this.clock()): boolean {
    this.apply();
    // Ticks come at whole frame intervals; half a full-rate frame of slack keeps the rest rate from slipping a tick.
    const due = this.active() || now - this.lastDraw >= 1000 / this.pace - 500 / ACTIVE_FPS;
    if (due) this.lastDraw = now;
    return due;
  }

  /** Whether every tick draws: at the full or the lively rate. */
  active(): boolean {
    return this.full() || this.clock() < this.livelyUntil;
  }

  desiredFps(): number {
    if (this.full()) return ACTIVE_FPS;
    return this.active() ? LIVELY_FPS : REST_TICK_FPS;
  }

  private full(): boolean {
    return this.holds.size > 0 || this.clock() < this.boostUntil;
  }

  private apply(): void {
    if (!this.target) return;
    const fps = this.desiredFps();
    if (fps !== this.appliedFps) {
      this.appliedFps = fps;
      this.target.setMaxFps(fps);
    }
  }
}

export const frameRate = new FrameRateGovernor();
