// exp3.json expressions: parameter offsets blended by add, multiply or
// overwrite, each expression fading in and out; several may act at once.
import { easeSine } from "./motion";
import type { ParameterStore } from "./params";

export type ExpressionBlend = "Add" | "Multiply" | "Overwrite";

export interface ExpressionData {
  fadeIn: number;
  fadeOut: number;
  parameters: Array<{ id: string; value: number; blend: ExpressionBlend }>;
}

export function parseExpression(json: unknown): ExpressionData {
  if (!json || typeof json !== "object") throw new Error("exp3.json is not an object");
  const root = json as Record<string, unknown>;
  const fade = (v: unknown) => (typeof v === "number" && v >= 0 ? v : 1);
  const parameters: ExpressionData["parameters"] = [];
  for (const p of Array.isArray(root.Parameters) ? root.Parameters : []) {
    if (!p || typeof p.Id !== "string" || typeof p.Value !== "number") continue;
    const blend: ExpressionBlend = p.Blend === "Multiply" || p.Blend === "Overwrite" ? p.Blend : "Add";
    parameters.push({ id: p.Id, value: p.Value, blend });
  }
  return { fadeIn: fade(root.FadeInTime), fadeOut: fade(root.FadeOutTime), parameters };
}

interface ActiveExpression {
  name: string;
  data: ExpressionData;
  start: number;
  /** Time at which it has faded out, -1 while it stays. */
  end: number;
}

export class ExpressionMixer {
  private active: ActiveExpression[] = [];
  private time = 0;

  /** The expression last set or added and not yet fading out. */
  get current(): string | null {
    for (let i = this.active.length - 1; i >= 0; i--) if (this.active[i].end < 0) return this.active[i].name;
    return null;
  }

  /** Starts an expression beside the others. */
  add(name: string, data: ExpressionData): void {
    this.active = this.active.filter((e) => e.name !== name || e.end >= 0);
    this.active.push({ name, data, start: this.time, end: -1 });
  }

  /** Starts an expression and fades out every other one. */
  set(name: string, data: ExpressionData): void {
    this.fadeOutAll();
    this.add(name, data);
  }

  fadeOut(name: string): void {
    for (const e of this.active) if (e.name === name && e.end < 0) e.end = this.time + e.data.fadeOut;
  }

  fadeOutAll(): void {
    for (const e of this.active) if (e.end < 0) e.end = this.time + e.data.fadeOut;
  }

  /** Advances by dt seconds and applies the expressions in the order they started. */
  update(params: ParameterStore, dt: number): void {
    this.time += dt;
    const now = this.time;
    this.active = this.active.filter((e) => e.end < 0 || now < e.end);
    for (const e of this.active) {
      const fadeIn = e.data.fadeIn === 0 ? 1 : easeSine((now - e.start) / e.data.fadeIn);
      const fadeOut = e.end < 0 || e.data.fadeOut === 0 ? 1 : easeSine((e.end - now) / e.data.fadeOut);
      const w = fadeIn * fadeOut;
      for (const p of e.data.parameters) {
        const i = params.indexOf(p.id);
        if (p.blend === "Add") params.add(i, p.value, w);
        else if (p.blend === "Multiply") params.multiply(i, p.value, w);
        else params.set(i, p.value, w);
      }
    }
  }
}
