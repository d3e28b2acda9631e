// pose3.json: groups of parts of which one shows at a time. The part whose
// switch a motion turns on fades in over the pose's fade time; the others
// fade out no slower than needed to keep the figure from showing through.
import type { ParameterStore } from "./params";

interface PosePart {
  id: string;
  index: number;
  links: number[];
}

const SHOWN = 0.001;
const PHI = 0.5;
const BACK_LIMIT = 0.15;

export class Pose {
  private readonly groups: PosePart[][];
  private initialised = false;

  constructor(
    json: unknown,
    private readonly params: ParameterStore,
  ) {
    const root = (json ?? {}) as Record<string, unknown>;
    this.fadeTime = typeof root.FadeInTime === "number" && root.FadeInTime >= 0 ? root.FadeInTime : 0.5;
    this.groups = [];
    for (const g of Array.isArray(root.Groups) ? root.Groups : []) {
      if (!Array.isArray(g)) continue;
      const parts: PosePart[] = [];
      for (const p of g) {
        if (!p || typeof p.Id !== "string") continue;
        const links = (Array.isArray(p.Link) ? p.Link : [])
          .map((id: unknown) => (typeof id === "string" ? params.partIndexOf(id) : -1))
          .filter((i: number) => i >= 0);
        parts.push({ id: p.Id, index: params.partIndexOf(p.Id), links });
      }
      if (parts.length > 0) this.groups.push(parts);
    }
  }

  readonly fadeTime: number;

  /** Shows the first part of each group and hides the others. */
  reset(): void {
    const p = this.params;
    for (const group of this.groups) {
      group.forEach((part, k) => {
        p.setSwitch(part.id, k === 0 ? 1 : 0);
        if (part.index >= 0) p.partOpacities[part.index] = k === 0 ? 1 : 0;
      });
    }
    this.initialised = true;
  }

  update(dt: number): void {
    if (!this.initialised) this.reset();
    const p = this.params;
    const opacity = (part: PosePart) => (part.index >= 0 ? p.partOpacities[part.index] : 0);
    for (const group of this.groups) {
      let visible = -1;
      let shown = 1;
      for (let k = 0; k < group.length; k++) {
        if (p.switchValue(group[k].id) <= SHOWN) continue;
        if (visible >= 0) break;
        visible = k;
        shown = this.fadeTime === 0 ? 1 : Math.min(1, opacity(group[k]) + dt / this.fadeTime);
      }
      if (visible < 0) {
        visible = 0;
        shown = 1;
      }
      group.forEach((part, k) => {
        if (part.index < 0) return;
        if (k === visible) {
          p.partOpacities[part.index] = shown;
          return;
        }
        // The hidden parts may show at most so much that the shown part and
        // the hidden ones together never let the back through by more than the limit.
        let limit = shown < PHI ? (shown * (PHI - 1)) / PHI + 1 : ((1 - shown) * PHI) / (1 - PHI);
        if ((1 - limit) * (1 - shown) > BACK_LIMIT) limit = 1 - BACK_LIMIT / (1 - shown);
        p.partOpacities[part.index] = Math.min(opacity(part), limit);
      });
      for (const part of group) {
        if (part.index < 0) continue;
        for (const link of part.links) p.partOpacities[link] = p.partOpacities[part.index];
      }
    }
  }
}
