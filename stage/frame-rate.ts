// How often the stage draws. At rest (breathing, blinking, idle motions) the
// character is drawn at a low rate (a frame of a packaged model costs tens of
// milliseconds of CPU where WebGL is drawn in software); interaction (a touch, a drag, a glance,
// talking, a sway) raises it to full rate for a while. Nothing is drawn while
// the window is hidden. The deadline of a raise is checked on the frames
// themselves, so no timer is involved.

export const REST_FPS = 10;
export const ACTIVE_FPS = 60;

export interface FrameTarget {
  setMaxFps(fps: number): void;
  setRunning(running: boolean): void;
}

export class FrameRateGovernor {
  private boostUntil = 0;
  private holds = new Set<string>();
  private appliedFps = 0;
  private target: FrameTarget | null = null;
  private hidden = false;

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

  /** Full rate while the named hold is set (talking, dragging). */
  hold(name: string, on: boolean): void {
    if (on) this.holds.add(name);
    else this.holds.delete(name);
    this.apply();
  }

  /** Stops drawing while the window is hidden. */
  setHidden(hidden: boolean): void {
    this.hidden = hidden;
    this.target?.setRunning(!hidden);
  }

  /** Called on every drawn frame: drops back to the rest rate once a raise has run out. */
  onFrame(): void {
    this.apply();
  }

  desiredFps(): number {
    return this.holds.size > 0 || this.clock() < this.boostUntil ? ACTIVE_FPS : REST_FPS;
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
